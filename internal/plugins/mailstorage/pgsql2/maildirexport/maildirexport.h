// Maildir exports of one mailbox into a directory of the server: each folder
// becomes a Maildir (cur, new, tmp) under <target>/.maildir, each message one
// file in cur named from its date with the IMAP flags as Maildir letters.
// Every path stays under the export root: folder names are mapped to safe
// path elements, no symbolic link is followed below the target, and no file
// is written over. The state of the exports of a domain is one record in the
// settings database, so that every node can show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::maildirexport {

using common::Context;

// The messages of one folder that are not marked deleted and have their raw
// bytes and flags, read a few at a time from one open query.
class MaildirExportIterator {
 public:
  MaildirExportIterator(common::dbi::pgpool::Tx tx, std::map<std::int64_t, std::string> flags);
  MaildirExportIterator(MaildirExportIterator&&) = default;

  // Moves to the next message; false at the end or when reading fails (err()
  // then holds the failure).
  bool Next(const Context& ctx);
  struct Message {
    std::chrono::system_clock::time_point date;
    std::string letters;  // Maildir flag letters in ASCII order
    std::string data;
  };
  // The current message; a row that cannot be read fails.
  orvo::Result<Message> Val() const;
  const orvo::Error& err() const { return err_; }
  // Ends the query.
  void Close(const Context& ctx);

 private:
  common::dbi::pgpool::Tx tx_;
  std::map<std::int64_t, std::string> flagIdToName_;
  std::optional<common::dbi::pgpool::Rows> rows_;
  bool done_ = false;
  orvo::Error err_;
};

orvo::Result<MaildirExportIterator> GetMaildirExportIterator(const Context& ctx, pool::Pool& p,
                                                             const std::string& domain,
                                                             const std::string& prefix,
                                                             const std::string& folder);

// The Maildir letters of the flags, in ASCII order, each once.
std::string MaildirLetters(const std::vector<std::string>& flags);

// The directory of a folder below <target>/.maildir, as path elements: the
// first is "." followed by the name's first element; the name is cut at
// "/". An element that would be empty, "." or ".." is written with its
// dots as %2E (an empty one as %20), so no element leaves its parent.
std::vector<std::string> FolderPath(const std::string& name);

// Export state of one mailbox.
enum Status : std::int64_t { None = 0, Running = 1, Finished = 2, Failed = 3 };
struct ExportInfo {
  std::int64_t Status = None;
  std::string Error;
  std::optional<std::int64_t> PercentComplete;
  std::chrono::nanoseconds Duration{0};
  std::chrono::system_clock::time_point LastUpdate{};
  std::string TargetFolder;
  std::string Hostname;
};
BOOST_DESCRIBE_STRUCT(ExportInfo, (),
                      (Status, Error, PercentComplete, Duration, LastUpdate, TargetFolder,
                       Hostname))

// A running export that has not reported for this long counts as dead.
inline constexpr auto kExportLost = std::chrono::seconds(60);

// A folder the export writes, and whether it is a shared one (written as an
// empty Maildir: only the mailbox's own tables are read).
struct ExportFolder {
  std::string name;
  bool shared = false;
};
// What the export needs of the mailbox: its folders (without INBOX), and
// the usage and message count of one of its own folders.
struct MailboxSource {
  std::function<orvo::Result<std::vector<ExportFolder>>(const Context&)> folders;
  std::function<orvo::Result<std::int64_t>(const Context&, const std::string&)> usage;
  std::function<orvo::Result<std::uint64_t>(const Context&, const std::string&)> count;
};

// The mailbox read from its tables: its own folders as the folder list
// shows them (the recovery folder only while recovery is enabled, hidden
// ones included), then the names shared gives (may be empty). Fails with
// "invalid mailbox" for an address without a registry row.
using FolderList = std::function<orvo::Result<std::vector<std::string>>(const Context&)>;
MailboxSource SqlSource(pool::Pool& p, const std::string& domain, const std::string& email,
                        const std::string& prefix, FolderList shared);

// The runner of the exports of one storage plugin; its tasks run under ctx.
class Exporter {
 public:
  explicit Exporter(Context ctx) : ctx_(std::move(ctx)) {}
  ~Exporter();

  using SizeFunc = std::function<orvo::Result<std::int64_t>(const Context&)>;
  using WorkFunc = std::function<orvo::Error(const Context&)>;
  // Starts an export unless one of the address is recorded; a refusal is
  // recorded as a failed export, and only a failing read of the state is
  // returned.
  orvo::Error Start(const std::string& keyRoot, const std::string& email,
                    const std::string& targetFolder, SizeFunc size, WorkFunc work);
  // The recorded state; a running one that stopped reporting is removed.
  orvo::Result<ExportInfo> GetInfo(const std::string& keyRoot, const std::string& email);
  orvo::Error SetProgress(const std::string& keyRoot, const std::string& email, double percent);
  orvo::Error Finish(const std::string& keyRoot, const std::string& email);
  // The reply of the web interface; a finished or failed export is reported
  // once and then removed.
  orvo::Result<types::ExportInfo> Reply(const std::string& keyRoot, const std::string& email);
  // Waits for the running exports (tests).
  void Wait();

 private:
  // Changes the address's entry inside the one locked read and write of the
  // domain's record, so exports of one domain never undo each other's
  // changes. change answers whether to write.
  orvo::Error update(const std::string& keyRoot, const std::string& email,
                     const std::function<bool(std::optional<ExportInfo>&)>& change);

  Context ctx_;
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

// The bytes of the mailbox's own folders.
orvo::Result<std::int64_t> getEstimatedSize(const Context& ctx, const MailboxSource& box);
// Writes the Maildir of every folder under <target>/.maildir, reporting the
// progress after each message.
orvo::Error exportMailbox(const Context& ctx, pool::Pool& p, Exporter& exporter,
                          const std::string& keyRoot, const std::string& domain,
                          const std::string& email, const std::string& prefix,
                          const std::string& targetFolder, const MailboxSource& box);

// Go's text of a duration: "1h2m3.5s", "1.5ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace orvo::plugins::mailstorage::pgsql2::maildirexport
