// The numbering one IMAP session has of its selected folder: the UIDs of
// the messages it has been told of, ascending, whose positions are the
// session's sequence numbers. Other sessions' expunges and new mail change
// the folder at once but this numbering only when the session is told
// (EXPUNGE and EXISTS lines), so every sequence number a client sends or
// receives is read against it rather than against the folder's own count.
//
// The UIDs are kept as runs of consecutive numbers: a folder of 100,000
// messages with few gaps costs a few runs, not 100,000 entries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::plugins::mailstorage::pgsql2::set {

class View {
 public:
  struct Run {
    std::uint64_t first = 0;  // UID
    std::uint64_t count = 0;
  };

  View() = default;
  // From runs ascending and not touching one another.
  explicit View(std::vector<Run> runs);

  // The number of messages: the EXISTS count the session was told.
  std::uint64_t Size() const { return size_; }
  // The highest UID, 0 when empty.
  std::uint64_t MaxUid() const;
  // The UID at a sequence number (from 1), 0 when there is none.
  std::uint64_t Uid(std::uint64_t seq) const;
  // The sequence number of a UID, 0 when it is not in the view.
  std::uint64_t Seq(std::uint64_t uid) const;
  // How many UIDs of the view are at or below uid.
  std::uint64_t Rank(std::uint64_t uid) const;

  // Adds UIDs above MaxUid (ascending; others are ignored).
  void Append(const std::vector<std::uint64_t>& uids);
  // Takes the UIDs out; the EXPUNGE line numbers of those that were in the
  // view, each as it stands after the lines before it (ascending).
  std::vector<std::uint64_t> Remove(std::vector<std::uint64_t> uids);

  // A sequence set of the session ("*" its last message) as the UID set of
  // the same messages; numbers beyond the view name nothing. Empty when
  // the set names no message. Pieces that do not read are left out.
  std::string UidSet(std::string_view seqSet) const;

  // The flags the session's own STORE or FETCH gave a message, as its
  // reply showed them: a later look at the folder finds the change and
  // need not tell of it again. Own(uid, flags) says whether the flags are
  // those, and forgets them.
  void NoteOwn(std::uint64_t uid, std::vector<std::string> flags);
  bool Own(std::uint64_t uid, std::vector<std::string> flags);
  void ForgetOwn() { own_.clear(); }

  // Bytes held, for the measurement of what a session costs.
  std::size_t Bytes() const;

 private:
  void reindex();
  std::vector<Run> runs_;
  // Sequence number of the first message of each run, minus one.
  std::vector<std::uint64_t> before_;
  std::uint64_t size_ = 0;
  std::map<std::uint64_t, std::vector<std::string>> own_;
};

}  // namespace orvo::plugins::mailstorage::pgsql2::set
