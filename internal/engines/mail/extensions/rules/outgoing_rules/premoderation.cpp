// Premoderation travels as a tag at the end of the Subject: the moderator's
// copy of a held message carries the held message's number, and the
// moderator releases it by sending that copy on. The smart host travels as
// the text of the rule action.
#include <fmt/format.h>

#include <charconv>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/mimemessage/header.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/smtpqueue/plugin.h"

namespace orvo::engines::mail::extensions::rules::outgoing_rules {

namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace mm = common::mimemessage;

// Written by TransformModeratedMsgHeaders and searched for by TryGetModeratedMsgSender, so
// changing it makes copies already sent to moderators unrecognizable as releases.
constexpr std::string_view kTagWord = "ORVO-MODERATION-ID";

// A decimal 64-bit integer with an optional sign, the whole text.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so the plus is dropped here. Overflow and
  // trailing characters both give nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept: n separators give n + 1 pieces, and an empty text gives one empty piece,
// so callers may read element 0 unchecked.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// An empty ModeratedRelease means an ordinary message; an error is returned only when the queue is
// absent or the lookup fails for a reason other than a missing row.
orvo::Result<ModeratedRelease> TryGetModeratedMsgSender(const Context& ctx,
                                                        const common::rawmessage::Header& header,
                                                        const std::string& releaser) {
  std::string subject = header.Get("Subject");
  if (subject.empty()) return ModeratedRelease{};
  std::string lower = util::ToLower(subject);
  std::string tag = fmt::format("[{}: ", util::ToLower(kTagWord));
  size_t at = lower.find(tag);
  if (at == std::string::npos) return ModeratedRelease{};
  // The number must run to the end of the subject, bar one closing bracket: "Re: Hello
  // [ORVO-MODERATION-ID: 42]" leaves "42]" and gives 42, while any text after the bracket makes
  // parseInt fail.
  std::string_view rest = std::string_view(lower).substr(at + tag.size());
  if (rest.ends_with(']')) rest.remove_suffix(1);
  auto number = parseInt(rest);
  if (!number || *number == 0) return ModeratedRelease{};

  // The queue is needed only once a usable number is found, so untagged mail passes even when no
  // queue is loaded.
  auto q = plugins::smtpqueue::Queue.load();
  if (!q) return orvo::Fail(trace::Trace(queue::message::ErrNoQueue));
  auto held = q->GetModeratedMsgRecord(ctx, *number);
  if (!held) {
    // An old release quoted in a reply, or a guess: an ordinary message.
    if (trace::Is(held.error(), common::dbi::pgpool::ErrNoRows)) {
      journal::Debug(
          fmt::format("Premoderation tag {} names no held message: not a release", *number));
      return ModeratedRelease{};
    }
    return orvo::Fail(trace::Trace(held.error()));
  }
  // Knowing the number is not enough, the releaser must be the moderator stored with the held
  // message. The empty check keeps a record without a moderator from matching a releaser whose
  // address also comes out empty.
  auto moderator = util::tools::SplitEmail(held->Moderator).Email;
  if (moderator.empty() || moderator != util::tools::SplitEmail(releaser).Email) {
    journal::Debug(fmt::format(
        "Premoderation tag {} sent by {}, who is not the moderator of that message: not a release",
        *number, releaser));
    return ModeratedRelease{};
  }
  return ModeratedRelease{*number, held->Sender};
}

// One argument selects the direction. A nonzero integer such as "42" turns Subject "Hello" into
// "Hello [ORVO-MODERATION-ID: 42]"; other non-empty text is taken as the original sender, which is
// put into From after the subject is cut at the tag. Empty text changes nothing.
std::string TransformModeratedMsgHeaders(std::string_view moderatedMsgSender,
                                         std::string_view header) {
  if (moderatedMsgSender.empty()) return std::string(header);
  auto subjects = mm::GetKeyFromHeader(header, "Subject");
  auto number = parseInt(moderatedMsgSender);
  if (number && *number != 0) {
    std::string tag = fmt::format(" [{}: {}]", kTagWord, moderatedMsgSender);
    // Without a Subject the moderator could not release the message: it
    // gets one holding the tag alone.
    if (subjects.empty()) return mm::PrependHeaderByKey(header, "Subject", util::TrimSpace(tag));
    return mm::ReplaceKeyInHeader(header, "Subject", 1, subjects[0] + tag);
  }
  if (subjects.empty() || subjects[0].empty()) return std::string(header);
  // With no match find gives npos, and substr then keeps the whole subject.
  std::string cut = subjects[0].substr(0, subjects[0].find(fmt::format(" [{}: ", kTagWord)));
  std::string out = mm::ReplaceKeyInHeader(header, "Subject", 1, cut);
  return mm::ReplaceKeyInHeader(out, "From", 1, moderatedMsgSender);
}

// Lenient reader: any non-empty text yields a host, and malformed parts are not reported.
// CheckSmartHost is the strict counterpart. "u:p@mx:587" gives User "u", Pass "p", Host "mx", Port
// 587.
std::optional<types::SmartHost> TryGetSmartHost(std::string_view smartHost) {
  if (smartHost.empty()) return std::nullopt;
  auto pieces = split(smartHost, '@');
  // Without credentials an empty piece goes in front, so the host part is at index 1 in both
  // forms: "mx:25" becomes "" and "mx:25".
  if (pieces.size() != 2) pieces.insert(pieces.begin(), "");
  types::SmartHost h;
  auto host = split(pieces[1], ':');
  h.Host = host[0];
  if (host.size() >= 2) {
    auto port = parseInt(host[1]);
    h.Port = port ? *port : 0;
  }
  // Credentials count only as exactly two pieces, so a password containing a colon leaves User and
  // Pass unset.
  auto creds = split(pieces[0], ':');
  if (creds.size() == 2) {
    h.User = creds[0];
    h.Pass = creds[1];
  }
  return h;
}

}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules

namespace orvo::engines::mail::extensions::rules::outgoing_rules {

const orvo::Error ErrBadSmartHost =
    orvo::NewError("the smart host is not [user:password@]host[:port]");

// Empty text is an error here, whereas TryGetSmartHost answers it with nullopt. An "@" inside a
// password is refused, since it makes a third piece.
orvo::Error CheckSmartHost(std::string_view smartHost) {
  auto pieces = split(smartHost, '@');
  if (pieces.size() > 2) return trace::Trace(ErrBadSmartHost);
  // The last piece is the host part with or without credentials.
  auto host = split(pieces.back(), ':');
  if (host[0].empty() || host.size() > 2) return trace::Trace(ErrBadSmartHost);
  if (host.size() == 2) {
    auto port = parseInt(host[1]);
    // parseInt would let "+25" through, so the sign is refused separately. A bare trailing colon,
    // as in "mx:", fails as an empty number.
    if (!port || *port < 1 || *port > 65535 || host[1].starts_with('+'))
      return trace::Trace(ErrBadSmartHost);
  }
  if (pieces.size() == 2 && split(pieces[0], ':').size() != 2) return trace::Trace(ErrBadSmartHost);
  return {};
}

// "u:p@mx:587" becomes "u:@mx:587". The colon stays so that the text still splits into a user and
// an empty password, the form SmartHostKeepPassword fills in again.
std::string SmartHostWithoutPassword(std::string_view smartHost) {
  auto h = TryGetSmartHost(smartHost);
  if (!h || h->Pass.empty()) return std::string(smartHost);
  // The host part as written, after the only "@" (a text with credentials
  // has exactly one).
  return h->User + ":" + std::string(smartHost.substr(smartHost.find('@')));
}

// Posted "u:@mx:587" with stored "u:p@mx:25" gives "u:p@mx:587". A password typed in the posted
// text wins over the stored one.
std::string SmartHostKeepPassword(std::string_view posted, std::string_view stored) {
  auto p = TryGetSmartHost(posted);
  auto s = TryGetSmartHost(stored);
  if (!p || !s || !p->Pass.empty() || p->User.empty() || s->Pass.empty())
    return std::string(posted);
  // The stored password is reused only for the same user on the same host, so it is not carried
  // over to another server. The host is compared without case, the user exactly, and the port is
  // left out, so a port change keeps the password.
  if (p->User != s->User || util::ToLower(p->Host) != util::ToLower(s->Host))
    return std::string(posted);
  // A non-empty User means the posted text had exactly one "@", so find cannot miss.
  return p->User + ":" + s->Pass + std::string(posted.substr(posted.find('@')));
}

}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules
