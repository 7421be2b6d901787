/*
 * Holds the global settings tree and the ways to fill it: an empty tree, the defaults, or a stored
 * document. Decoding takes two steps over the parsed JSON: RejectNulls walks it beside the
 * described members and changes nothing, then FromValue writes the values. Defaults go through
 * WithTx, which takes the write lock and sends one change token; Init, encoding and decoding do
 * neither, so their callers see to the locking.
 */
#include "internal/settings_v2/settings.h"

#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"

namespace orvo::settings_v2 {

namespace jc = common::jsoncodec;
namespace json = boost::json;
namespace trace = common::trace;

// The constructor already puts an empty tree in, so reads before the first Init find zero values
// and no null pointer.
Tree S;

void Init() { S.reset(std::make_shared<Settings>()); }

void WithTx(const std::function<void()>& f) {
  utils::Tx.Write([&](utils::TxState& tx) {
    f();
    // Runs while the lock is still held, and only if f returned. Nothing is rolled back on a
    // throw: leaves that f had already set keep their new values.
    tx.SettingsChanged();
  });
}

namespace {

// The elements joined with slashes and cleaned lexically as a Unix path:
// empty elements and single dots dropped, a double dot removing the element
// before it.
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    // The slash goes only between elements, so an empty dataDir gives the relative
    // ../certs/cert.pem and not a path from the root.
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return {};
  bool rooted = joined.front() == '/';
  // The parts are views into joined, which must stay unchanged until clean is built.
  std::vector<std::string_view> out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For /opt/orvo/data the double dot removes data, which gives /opt/orvo/certs/cert.pem. With
      // nothing left to remove it is dropped in a rooted path, so / gives /certs/cert.pem, but
      // kept in a relative one. A kept double dot cannot be removed by the next, so a/../.. as
      // dataDir gives ../../certs/cert.pem.
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean += '/';
    clean += out[i];
  }
  // A relative path whose parts cancel out, such as a/.., ends here; input of only empty elements
  // has already returned an empty text.
  if (clean.empty()) return ".";
  return clean;
}

}  // namespace

void LoadDefaultSettings(const std::string& dataDir) {
  // Fetched once, so the whole transaction writes to one tree even if S is given another
  // meanwhile.
  auto tree = S.get();
  WithTx([&] {
    Settings& s = *tree;
    s.Srv.ServerName.TxSet(std::string(DefaultServerName));
    s.Srv.MsgSizeLimit.TxSet(30);
    s.Srv.VarDir.TxSet(dataDir);
    s.Srv.LocalhostIP.TxSet("127.0.0.1");
    s.Srv.MigrationMode.TxSet(false);
    s.Srv.DBTimeoutSec.TxSet(30);

    s.Auth.MasterUserSep.TxSet("*");
    s.Auth.AllowCrossDomainSharedAccess.TxSet(false);
    s.Auth.NeedTLS.TxSet(false);
    s.Auth.Security.Enable.TxSet(true);
    s.Auth.Security.MaxFailedAuthAttempts.TxSet(3);
    s.Auth.Security.FailedAuthLookupMinutes.TxSet(60);
    s.Auth.Security.BanTimeMinutes.TxSet(60);
    s.Auth.Security.FailedAuthWhitelist.TxSet({"127.0.0.1", "::1"});

    s.SMTP.ListenIP.TxSet("0.0.0.0");
    s.SMTP.PlainListenPort.TxSet(25);
    s.SMTP.SslListenPort.TxSet(465);
    s.SMTP.MaxClients.TxSet(100);
    s.SMTP.MaxClientsPerIP.TxSet(smtp::kDefaultMaxClientsPerIP);
    s.SMTP.RecipientLimit.TxSet(1000);
    s.SMTP.DataMemoryLimit.TxSet(256);
    s.SMTP.Access.BlackWhiteLists.TxSet(true);
    s.SMTP.Access.FullAllowedHosts.TxSet({"127.0.0.1", "::1"});
    s.SMTP.Access.AllowEmptySenderForFullAllowedHosts.TxSet(false);
    s.SMTP.GreyList.Enable.TxSet(true);
    s.SMTP.GreyList.RecordLifetimeHours.TxSet(24);
    s.SMTP.GreyList.WhitelistRecordLifetimeHours.TxSet(720);
    s.SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec.TxSet(300);
    s.SMTP.GreyList.SkipDomains.TxSet(DefaultGreyListSkipDomains);
    s.SMTP.DNSBL.Enable.TxSet(true);
    s.SMTP.DNSBL.ListedAtThreshold.TxSet(3);
    s.SMTP.SPF.BlockSpfFailedSenders.TxSet(true);
    s.SMTP.SPF.AllowSPFNoneOrNeutral.TxSet(false);

    s.Queue.ConcurrentJobs.TxSet(4);
    s.Queue.JobTtlMinutes.TxSet(15);
    // Nine delays from 5 minutes to 48 hours; together they come to 326700 seconds, or 90.75
    // hours.
    s.Queue.RetryStrategy.TxSet({300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800});
    s.Queue.SendMessages.RemoteTLSMinVer.TxSet("1.2");
    s.Queue.SendMessages.TimeoutSec.TxSet(120);

    s.LMTP.Delivery.TxSet(false);
    s.LMTP.Host.TxSet("127.0.0.1");
    s.LMTP.Port.TxSet(24);

    s.IMAP.ListenIP.TxSet("0.0.0.0");
    s.IMAP.PlainListenPort.TxSet(143);
    s.IMAP.SslListenPort.TxSet(993);
    s.IMAP.MaxClients.TxSet(1000);
    s.IMAP.MaxClientsPerIP.TxSet(imap::kDefaultMaxClientsPerIP);
    s.IMAP.PathSep.TxSet(".");

    s.Web.InboxCn.TxSet("Входящие");

    s.HTTP.PlainPort.TxSet(8808);
    s.HTTP.SslPort.TxSet(8809);

    s.SpamAV.MilterScan.TxSet(false);
    s.SpamAV.MilterHostPort.TxSet("");
    s.SpamAV.MilterNetTimeout.TxSet(300);

    s.TransportEnc.TLSMinVer.TxSet("1.3");
    s.TransportEnc.SslCert.TxSet(JoinPath({dataDir, "..", "certs", "cert.pem"}));
    s.TransportEnc.SslKey.TxSet(JoinPath({dataDir, "..", "certs", "key.pem"}));

    s.System.UserDBProviders.TxReset();
    s.System.MailStorages.TxReset();
    s.System.SmtpQueue.TxReset();

    s.Log.ConnOpenClose.TxSet(false);

    s.Reports.AllowNotifyExternalUsers.TxSet(false);
    s.Reports.RetryBeforeNotify.TxSet(2);

    s.Cals.ShowFromNWeeks.TxSet(2);
    s.Cals.ShowToNWeeks.TxSet(52);
    s.Cals.AllowFreebusy.TxSet(true);
    s.Cals.SenderLP.TxSet("calendars");

    s.Zarn.Enabled.TxSet(false);
  });
}

orvo::Result<std::vector<types::RuleStruct>> GetParsedAddressGlobalRules() {
  std::string text = S->AddressRules.Rules.Get();
  std::vector<types::RuleStruct> rules;
  // An empty text is not valid JSON, so it has to be answered before Unmarshal sees it.
  if (text.empty()) return rules;
  if (auto err = jc::Unmarshal(text, rules)) return trace::Failure(err);
  return rules;
}

orvo::Result<std::string> EncodeDocument(const Settings& s) {
  return jc::MarshalIndent(s, "", "  ");
}

namespace {

template <class T>
struct IsLeaf : std::false_type {};
// Matches base::Value<T> itself; a class derived from it would not count as a leaf.
template <class T>
struct IsLeaf<base::Value<T>> : std::true_type {};

// A described struct that does not decode itself. A member that is neither leaf nor group is
// passed over by RejectNulls, and a null there is left to its own decoding.
template <class T>
constexpr bool IsGroup = boost::describe::has_describe_members<T>::value && !jc::SelfDecoding<T>;

// The member's value in the object as the decoder finds it: by its key,
// else by its key without regard to case.
template <class T>
const json::value* MemberValue(const json::object& obj, std::string_view member) {
  std::string_view key = jc::JsonKey<T>(member);
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  // Reached only without an exact match; of several keys that differ just in case, the first in
  // the object counts.
  for (const auto& kv : obj)
    if (jc::detail::KeyEqualFold(key, kv.key())) return &kv.value();
  return nullptr;
}

// A null where the tree has a group or a leaf is an error, found before
// anything is decoded: decoding would keep the zero values of a fresh tree,
// which then look like a document that was never written.
template <class T>
orvo::Error RejectNulls(const json::object& obj, std::string& path) {
  orvo::Error err;
  boost::mp11::mp_for_each<jc::detail::Members<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    // mp_for_each cannot be left early, so after the first error the remaining visits return at
    // once and keep that error.
    if (err) return;
    const json::value* v = MemberValue<T>(obj, D.name);
    if (!v) return;
    if constexpr (IsLeaf<M>::value || IsGroup<M>) {
      std::string here = path.empty() ? std::string(D.name) : path + "." + D.name;
      if (v->is_null()) {
        std::string type;
        if constexpr (IsLeaf<M>::value)
          type = jc::detail::GoTypeName<typename M::value_type>();
        else
          type = jc::detail::ClassName(typeid(M));
        // The message puts the enclosing struct before the full path: a null ServerName has path
        // Srv.ServerName inside struct Srv and is reported as Srv.Srv.ServerName.
        err = orvo::Error(std::make_shared<jc::UnmarshalTypeError>(
            "null", type, jc::detail::ShortClassName(typeid(T)), here));
        return;
      }
      if constexpr (IsGroup<M>) {
        if (!v->is_object()) return;  // the decoder names the wrong type
        std::string inner = here;
        err = RejectNulls<M>(v->as_object(), inner);
      }
    }
  });
  return err;
}

}  // namespace

bool IsEmptyDocument(std::string_view doc) {
  auto parsed = jc::Parse(doc);
  // Text that does not parse counts as not empty, so a damaged document is not taken for a new one
  // and given the defaults.
  if (!parsed) return false;
  return parsed->is_null() || (parsed->is_object() && parsed->as_object().empty());
}

orvo::Error DecodeDocument(std::string_view doc, Settings& s) {
  auto parsed = jc::Parse(doc);
  if (!parsed) return parsed.error();
  // A document of another kind has no members to check and goes straight to FromValue.
  if (parsed->is_object()) {
    std::string path;
    if (auto err = RejectNulls<Settings>(parsed->as_object(), path)) return err;
  }
  return jc::FromValue(*parsed, s);
}

}  // namespace orvo::settings_v2
