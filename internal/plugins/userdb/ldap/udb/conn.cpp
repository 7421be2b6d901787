/*
 * Talks to LDAP servers through libldap: opens a bound handle for a provider, runs paged searches
 * on it, and checks a login by finding the user's entry and then binding as that entry.
 * OpenConnection tries the provider's URLs in order until one dials and binds; the activeConn then
 * holds the handle and its destructor closes it. The lookups of CheckAuth and isMaster run on that
 * handle, while the password is tried on a second one, so the first keeps its own identity. Bind
 * and Search send their requests asynchronously and collect the answers in Await, which is how the
 * caller's deadline and cancellation reach them.
 */
#include "internal/plugins/userdb/ldap/udb/conn.h"

#include <ldap.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/tlsconf.h"
#include "internal/common/util/text.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::ldap::udb {

namespace trace = common::trace;
namespace util = common::util;
namespace journal = common::journal;
using common::Clock;
using common::Context;

const orvo::Error ErrNoSuchID = orvo::NewError("no connection with this ID");
const orvo::Error ErrNotConnected = orvo::NewError("not connected");

// Looks the entry up anew at each call. The cast gives null both for an unknown source and for an
// entry of another provider type, so both end as ErrNoSuchID and a successful result is not null.
orvo::Result<std::shared_ptr<const LdapConnectionParams>> GetSettings(const std::string& sourceID) {
  auto entry = settings_v2::S->System.UserDBProviders.GetUserDB(sourceID);
  auto params = std::dynamic_pointer_cast<const LdapConnectionParams>(entry);
  if (!params) return trace::Failure(ErrNoSuchID);
  return params;
}

// The name is compared exactly, case included, and the first match wins. The reference points into
// this entry, or at a shared empty list when the attribute is absent, so it must not outlive the
// entry.
const std::vector<std::string>& Entry::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  for (const auto& [n, v] : Attrs)
    if (n == name) return v;
  return none;
}

// An absent attribute and one without values both give the empty string; a caller that must tell
// them apart has to look at Attrs.
std::string Entry::First(std::string_view name) const {
  const auto& v = Values(name);
  return v.empty() ? std::string() : v.front();
}

// Makes a value fit to stand inside a search filter, where brackets, the asterisk and the
// backslash have a meaning of their own. Such bytes become a backslash and two hex digits: "a*b"
// turns into "a\2ab". Bytes from 0x80 up are escaped one by one, so a two-byte UTF-8 letter
// becomes two escapes. Apply it to the bare value, not to a finished filter, whose own brackets
// would be lost.
std::string EscapeFilter(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Without the unsigned cast a byte above 0x7f could be negative, which would break the
    // comparison below and the index into hex.
    auto b = static_cast<unsigned char>(c);
    if (b == 0 || b == '(' || b == ')' || b == '*' || b == '\\' || b >= 0x80) {
      out += '\\';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece, so
// the result has at least one element.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Takes the text before the first comma, then what lies between its first and second equals sign:
// "uid=u1,ou=people" gives "u1". Text without an equals sign is returned as it stands, up to the
// comma.
std::string FirstRDNValue(std::string_view dn) {
  std::string_view first = dn.substr(0, dn.find(','));
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::string(first);
  first.remove_prefix(eq + 1);
  return std::string(first.substr(0, first.find('=')));
}

namespace {

std::string LdapErr(int rc) { return ldap_err2string(rc); }

// The end of one request: the caller's deadline or the request limit,
// whichever comes first.
Clock::time_point RequestDeadline(const Context& ctx) {
  auto end = Clock::now() + RequestTimeLimit;
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  return end;
}

timeval ToTimeval(Clock::duration d) {
  // A deadline may already have passed when the difference is taken; a negative duration is turned
  // into zero here.
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  // Splits into whole seconds and the remaining microseconds: 1.5 s is 1500000 us, which gives 1
  // and 500000.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Frees a result chain when it goes out of scope.
struct MsgGuard {
  LDAPMessage* m = nullptr;
  ~MsgGuard() {
    if (m) ldap_msgfree(m);
  }
};

// Waits for the whole answer to msgid. The wait is cut into short slices so
// that a cancelled context ends it too; an abandoned request is told to the
// server.
orvo::Result<LDAPMessage*> Await(const Context& ctx, LDAP* ld, int msgid) {
  // Fixed once, before the loop, so the slices share one limit. A paged search calls this function
  // once per page, and each page gets a fresh request limit, though not a fresh caller's deadline.
  auto end = RequestDeadline(ctx);
  for (;;) {
    if (ctx.Done()) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return trace::Failure(ctx.Err());
    }
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return Fail(trace::Error("LDAP request timed out"));
    }
    // The last slice is cut to what is left: with 30 ms to go the wait is 30 ms, not 100.
    timeval tv = ToTimeval(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    LDAPMessage* res = nullptr;
    // LDAP_MSG_ALL holds the answer back until its final message is in, so the caller receives the
    // whole chain at once and must free it.
    int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    // Zero means only that the slice ran out; the loop then looks at the context and the deadline
    // again.
    if (rc == 0) continue;
    if (rc < 0) {
      // A negative return carries no reason itself; the handle keeps the code, and LDAP_OTHER
      // stands in if it cannot be read.
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return Fail(trace::Error(LdapErr(err)));
    }
    return res;
  }
}

// A global text option of libldap (its configuration file or environment).
std::string GlobalOption(int option) {
  char* v = nullptr;
  if (ldap_get_option(nullptr, option, &v) != LDAP_OPT_SUCCESS || !v) return {};
  std::string out = v;
  // libldap returns a copy of the string, which belongs to the caller; it is freed once its text
  // is in out.
  ldap_memfree(v);
  return out;
}

// Certificates are always checked, against the trusted roots libldap is
// configured with, and the version floor of the provider applies. The
// handle gets a TLS context of its own, which starts without the global
// roots, so they are handed over.
orvo::Error SetTLS(LDAP* ld, const std::string& minVerName) {
  int hard = LDAP_OPT_X_TLS_HARD;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard);
  for (int opt : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR})
    if (auto v = GlobalOption(opt); !v.empty()) ldap_set_option(ld, opt, v.c_str());
  const auto& vers = util::mailnet::TLSVerMap();
  // A provider that names no minimum gets 1.3.
  auto it = vers.find(minVerName.empty() ? "1.3" : minVerName);
  int minVer = it == vers.end() ? 0 : it->second;
  if (minVer != 0) {
    ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minVer);
    // libldap over GnuTLS takes the floor only from its priority string.
    if (GlobalOption(LDAP_OPT_X_TLS_PACKAGE) == "GnuTLS") {
      // Starts from the globally configured priority string, so that its other choices survive,
      // and takes away the versions below the floor. With nothing configured and a floor of TLS
      // 1.2 the result is "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1".
      std::string prio = GlobalOption(LDAP_OPT_X_TLS_CIPHER_SUITE);
      if (prio.empty()) prio = "NORMAL";
      prio += ":-VERS-SSL3.0";
      if (minVer > LDAP_OPT_X_TLS_PROTOCOL_TLS1_0) prio += ":-VERS-TLS1.0";
      if (minVer > LDAP_OPT_X_TLS_PROTOCOL_TLS1_1) prio += ":-VERS-TLS1.1";
      if (minVer > LDAP_OPT_X_TLS_PROTOCOL_TLS1_2) prio += ":-VERS-TLS1.2";
      ldap_set_option(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, prio.c_str());
    }
  }
  // Has to come last: the new context is built from the options set on the handle above, and
  // options set afterwards would not be in it. Zero asks for a client context.
  int isServer = 0;
  int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  if (rc != LDAP_OPT_SUCCESS) return trace::Error(LdapErr(rc));
  return nullptr;
}

// An unbound handle for one URL with the provider's TLS rules. libldap
// connects at the first request, within the network time-out set here.
orvo::Result<LDAP*> Dial(const Context& ctx, const std::string& url,
                         const LdapConnectionParams& p) {
  LDAPURLDesc* lud = nullptr;
  // The URL is parsed only to check its form and to learn the scheme; ldap_initialize below reads
  // the URL itself again.
  if (ldap_url_parse(url.c_str(), &lud) != LDAP_URL_SUCCESS)
    return Fail(trace::Errorf("invalid LDAP URL: {}", util::GoQuote(url)));
  std::string scheme = lud->lud_scheme ? lud->lud_scheme : "";
  ldap_free_urldesc(lud);
  scheme = util::ToLower(scheme);
  if (scheme != "ldap" && scheme != "ldaps")
    return Fail(trace::Errorf("unsupported LDAP URL scheme: {}", util::GoQuote(scheme)));

  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS) return Fail(trace::Error(LdapErr(rc)));
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // By default libldap follows referrals to other servers by itself; with this off, requests stay
  // with the server of the given URL.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // What remains of the request deadline at this moment. Connecting happens later, inside the
  // first request, and Await cannot interrupt it, so this option is what bounds it.
  timeval net = ToTimeval(RequestDeadline(ctx) - Clock::now());
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  if (scheme == "ldaps") {
    if (auto err = SetTLS(ld, p.ConnectTLSMinVer)) {
      // The caller gets only the error, so the handle has to be released here.
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return Fail(trace::Errorf("TLS set-up for {} failed: {}", url, err));
    }
  }
  return ld;
}

// A simple bind; an empty dn and password make the anonymous bind.
orvo::Error Bind(const Context& ctx, LDAP* ld, const std::string& dn, const std::string& password) {
  // Points at the caller's string without copying it. The length is passed along, so a zero byte
  // in the password does not cut it short.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return trace::Error(LdapErr(rc));
  auto res = Await(ctx, ld, msgid);
  if (!res) return trace::Trace(res.error());
  int err = LDAP_OTHER;
  // Two codes come back: rc tells whether the answer could be parsed, err is the server's verdict
  // on the bind. The final 1 frees the message, which is why no MsgGuard is used here.
  rc = ldap_parse_result(ld, *res, &err, nullptr, nullptr, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS) return trace::Error(LdapErr(rc));
  if (err != LDAP_SUCCESS) return trace::Error(LdapErr(err));
  return nullptr;
}

// Unbinding also frees the handle, so it must not be touched afterwards, even when the server had
// refused the bind. Null is accepted.
void Close(LDAP* ld) {
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

}  // namespace

activeConn::~activeConn() { CloseConn(); }

// Clearing Conn makes a second call harmless, such as the destructor's after an explicit close,
// and lets Search answer ErrNotConnected instead of using a freed handle.
void activeConn::CloseConn() {
  Close(Conn);
  Conn = nullptr;
}

namespace {

// A handle on url bound as dn (anonymous when dn is empty); failures go to
// the debug log under who, never with the password.
LDAP* DialAndBind(const Context& ctx, const std::string& url, const LdapConnectionParams& p,
                  const std::string& dn, const std::string& password, const std::string& who) {
  auto ld = Dial(ctx, url, p);
  if (!ld) {
    journal::Debug(trace::Errorf("LDAP connection to {} failed: {}", url, ld.error()));
    return nullptr;
  }
  if (auto err = Bind(ctx, *ld, dn, password)) {
    journal::Debug(trace::Errorf("LDAP bind to {} as {} failed: {}", url, who, err));
    // A handle whose bind failed is of no use to the caller, who sees only null and moves on to
    // the next server.
    Close(*ld);
    return nullptr;
  }
  return *ld;
}

}  // namespace

orvo::Result<std::unique_ptr<activeConn>> OpenConnection(const Context& ctx,
                                                         const std::string& sourceID) {
  auto params = GetSettings(sourceID);
  if (!params) return trace::Failure(params);
  return OpenConnection(ctx, *params);
}

// Works on a settings record directly, so settings that are not stored under any source can be
// tried too. The record must not be null; the connection shares ownership of it for its later
// searches.
orvo::Result<std::unique_ptr<activeConn>> OpenConnection(
    const Context& ctx, const std::shared_ptr<const LdapConnectionParams>& params) {
  const LdapConnectionParams& p = *params;
  // A bind DN without a password would be an unauthenticated bind: the
  // service account is used only with both, else the bind is anonymous.
  bool service = !p.ConnectBindDN.empty() && !p.ConnectPassword.empty();
  std::string dn = service ? p.ConnectBindDN : "";
  std::string who = service ? util::GoQuote(p.ConnectBindDN) : "anonymous";
  // The order of the URLs is the order of preference. Reasons for single failures go to the debug
  // log; when no URL works, or the context ends first, the caller gets just ErrNotConnected.
  for (const auto& url : p.ConnectURIs) {
    if (ctx.Done()) break;
    if (LDAP* ld = DialAndBind(ctx, url, p, dn, service ? p.ConnectPassword : "", who))
      return std::make_unique<activeConn>(ld, params);
  }
  return trace::Failure(ErrNotConnected);
}

// Collects every page of a search before returning. An empty base means the provider's base DN,
// and an empty attribute list asks for all user attributes. A failure on a later page drops the
// entries already read, so a caller does not take a partial list for a full one.
orvo::Result<std::vector<Entry>> activeConn::Search(const Context& ctx, std::string base,
                                                    const std::string& filter, Scope scope,
                                                    const std::vector<std::string>& attrs) {
  if (!Conn) return trace::Failure(ErrNotConnected);
  if (base.empty()) base = Params->ConnectBaseDN;
  std::vector<char*> attrv;
  // libldap wants a null-terminated array of plain char pointers. They point into attrs, which
  // outlives the requests.
  for (const auto& a : attrs) attrv.push_back(const_cast<char*>(a.c_str()));
  attrv.push_back(nullptr);
  char** attrp = attrs.empty() ? nullptr : attrv.data();
  int ldScope = scope == Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;

  auto fail = [&](orvo::Error e) -> orvo::Result<std::vector<Entry>> {
    journal::Debug(
        trace::Errorf("LDAP search {} below {} failed: {}", filter, util::GoQuote(base), e));
    return trace::Failure(e);
  };

  std::vector<Entry> out;
  std::string cookie;
  for (;;) {
    // An empty cookie asks for the first page; later rounds send back the one the server gave,
    // which marks where to go on.
    berval cookieVal{static_cast<ber_len_t>(cookie.size()), cookie.data()};
    LDAPControl* page = nullptr;
    // The 0 makes the paging control non-critical: a server without paging may ignore it and send
    // everything in one answer, which then has no cookie and ends the loop after one round.
    int rc =
        ldap_create_page_control(Conn, PageSize, cookie.empty() ? nullptr : &cookieVal, 0, &page);
    if (rc != LDAP_SUCCESS) return fail(trace::Error(LdapErr(rc)));
    LDAPControl* ctrls[] = {page, nullptr};
    int msgid = 0;
    rc = ldap_search_ext(Conn, base.c_str(), ldScope, filter.c_str(), attrp, 0, ctrls, nullptr,
                         nullptr, 0, &msgid);
    ldap_control_free(page);
    if (rc != LDAP_SUCCESS) return fail(trace::Error(LdapErr(rc)));
    auto res = Await(ctx, Conn, msgid);
    if (!res) return fail(res.error());
    // Owns the chain for this round, so each return inside the loop below frees it, as does the
    // step to the next page.
    MsgGuard guard{*res};

    bool more = false;
    // The chain holds the entries followed by the final result. Messages of other types, such as
    // search references, are passed over.
    for (LDAPMessage* m = ldap_first_message(Conn, *res); m; m = ldap_next_message(Conn, m)) {
      int type = ldap_msgtype(m);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        Entry e;
        if (char* dn = ldap_get_dn(Conn, m)) {
          e.DN = dn;
          ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(Conn, m, &ber); a;
             a = ldap_next_attribute(Conn, m, ber)) {
          std::vector<std::string> values;
          if (berval** vals = ldap_get_values_len(Conn, m, a)) {
            // Values are copied by length, not as C strings, so binary attributes keep their zero
            // bytes.
            for (berval** v = vals; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
            ldap_value_free_len(vals);
          }
          e.Attrs.emplace_back(a, std::move(values));
          ldap_memfree(a);
        }
        // The 0 frees only the cursor of the attribute walk; its buffer belongs to the message,
        // which the guard frees.
        if (ber) ber_free(ber, 0);
        out.push_back(std::move(e));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        int err = LDAP_OTHER;
        char* msg = nullptr;
        LDAPControl** rctrls = nullptr;
        // The final 0 leaves the message alone, because the guard frees the whole chain; a 1 here
        // would free it twice.
        rc = ldap_parse_result(Conn, m, &err, nullptr, &msg, nullptr, &rctrls, 0);
        std::string text = msg && *msg ? msg : "";
        if (msg) ldap_memfree(msg);
        if (rc != LDAP_SUCCESS) {
          if (rctrls) ldap_controls_free(rctrls);
          return fail(trace::Error(LdapErr(rc)));
        }
        // A base that does not exist counts as nothing found, not as a failure, so callers see an
        // ordinary empty list.
        if (err == LDAP_NO_SUCH_OBJECT) {
          if (rctrls) ldap_controls_free(rctrls);
          return out;
        }
        if (err != LDAP_SUCCESS) {
          if (rctrls) ldap_controls_free(rctrls);
          return fail(trace::Error(text.empty() ? LdapErr(err)
                                                : fmt::format("{}: {}", LdapErr(err), text)));
        }
        if (LDAPControl* pc = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, rctrls, nullptr)) {
          ber_int_t count = 0;
          berval next{0, nullptr};
          if (ldap_parse_pageresponse_control(Conn, pc, &count, &next) == LDAP_SUCCESS) {
            // An empty cookie marks the last page. While it is not empty, more stays true and the
            // outer loop asks again.
            cookie.assign(next.bv_val ? next.bv_val : "", next.bv_len);
            if (next.bv_val) ber_memfree(next.bv_val);
            more = !cookie.empty();
          }
        }
        if (rctrls) ldap_controls_free(rctrls);
      }
    }
    if (!more) return out;
  }
}

// Joins the provider's extra condition by "and": "(a=1)" with "(b=2)" becomes "(&(a=1)(b=2))". The
// extra text goes in as it stands, so the setting has to bring its own brackets; one that is
// malformed makes the search fail.
std::string activeConn::withUserFilter(const std::string& f) const {
  if (Params->UserAddSearchFilter.empty()) return f;
  return fmt::format("(&{}{})", f, Params->UserAddSearchFilter);
}

std::string activeConn::withGroupFilter(const std::string& f) const {
  if (Params->GroupAddSearchFilter.empty()) return f;
  return fmt::format("(&{}{})", f, Params->GroupAddSearchFilter);
}

// An unknown user, an empty password and a refused bind all give an answer with Authenticated
// false and no error. Errors are kept for a malformed address, a failed lookup and a failed master
// check.
orvo::Result<activeConn::AuthAnswer> activeConn::CheckAuth(const Context& ctx,
                                                           const std::string& email,
                                                           const std::string& password,
                                                           bool checkMaster) {
  std::string addr(util::TrimSpace(email));
  if (addr.find('@') == std::string::npos) return Fail(trace::Error("invalid email"));
  const LdapConnectionParams& p = *Params;
  // The bind needs a DN while the user types an address, so the entry is looked up first, on the
  // connection's own handle. Only the typed address is escaped; class and attribute names come
  // from the settings.
  auto users = Search(ctx, p.ConnectBaseDN,
                      withUserFilter(fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass,
                                                 p.UserMailAttr, EscapeFilter(addr))),
                      Scope::Subtree, {"dn"});
  if (!users) return trace::Failure(users);
  AuthAnswer ans;
  if (users->empty()) return ans;
  const std::string userDN = users->front().DN;

  // An empty password would make an unauthenticated bind, which a server may
  // accept: it is refused here, before anything is sent.
  if (password.empty()) {
    journal::Debug(trace::Errorf("LDAP login of {} refused: empty password", userDN));
    return ans;
  }
  for (const auto& url : p.ConnectURIs) {
    if (ctx.Done()) break;
    LDAP* ld = DialAndBind(ctx, url, p, userDN, password, userDN);
    // Null covers both a failed dial and a refused bind; either way the next server is tried.
    if (!ld) continue;
    // The successful bind was all that was wanted. Group lookups go over the connection's own
    // handle, with its rights rather than the user's.
    Close(ld);
    ans.Authenticated = true;
    if (checkMaster && !p.MasterUserGroup.empty()) {
      orvo::Error merr;
      ans.IsMaster = isMaster(ctx, userDN, merr);
      // A master check that cannot be completed fails the login as a whole instead of passing it
      // off as a plain one.
      if (merr) return trace::Failure(merr);
    }
    break;
  }
  return ans;
}

// Asks in two ways: first whether the master group lists the user, then, if MemberofAttr is set,
// whether the user's own entry names the group. False with err set means that the answer is
// unknown. err is not cleared here, so it must come in empty.
bool activeConn::isMaster(const Context& ctx, const std::string& userDN, orvo::Error& err) {
  const LdapConnectionParams& p = *Params;
  // Groups may list members by full DN or by bare name. Without GroupMemberDn, "uid=u1,ou=people"
  // is searched for as "u1".
  std::string member = p.GroupMemberDn ? userDN : FirstRDNValue(userDN);
  auto direct =
      Search(ctx, p.ConnectBaseDN,
             withGroupFilter(fmt::format("(&(objectClass={})({}={})({}={}))", p.GroupObjectclass,
                                         p.MasterUserGroupNameAttr, EscapeFilter(p.MasterUserGroup),
                                         p.GroupMemberAttr, EscapeFilter(member))),
             Scope::Subtree, {"dn"});
  if (!direct) {
    err = trace::Trace(direct.error());
    return false;
  }
  if (!direct->empty()) return true;
  if (p.MemberofAttr.empty()) return false;
  // The user's entry refers to groups by DN, while the settings hold only the group's name, so the
  // DN is fetched first. If no such group exists, nobody is a master.
  auto group = Search(
      ctx, p.ConnectBaseDN,
      withGroupFilter(fmt::format("(&(objectClass={})({}={}))", p.GroupObjectclass,
                                  p.MasterUserGroupNameAttr, EscapeFilter(p.MasterUserGroup))),
      Scope::Subtree, {"dn"});
  if (!group) {
    err = trace::Trace(group.error());
    return false;
  }
  if (group->empty()) return false;
  // Base scope tests the user's entry alone: it comes back only if its MemberofAttr holds the
  // group's DN, so a non-empty result means membership.
  auto self = Search(
      ctx, userDN,
      withUserFilter(fmt::format("({}={})", p.MemberofAttr, EscapeFilter(group->front().DN))),
      Scope::Base, {"dn"});
  if (!self) {
    err = trace::Trace(self.error());
    return false;
  }
  return !self->empty();
}

}  // namespace orvo::plugins::userdb::ldap::udb
