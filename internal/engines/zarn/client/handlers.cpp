/*
 * Registers the webmail's typed operations under /init, /auth/zarn, /user, /mailbox and /contacts
 * and answers them through the provider stored in the request context. For each operation a
 * request record is filled from the body, cookies, headers, path, query or form; the handler
 * passes its values to the provider and returns a response record, an empty answer or an error.
 * The last three groups carry the auth middleware, and their handlers take the mailbox and domain
 * from the context. One Registrar goes through all registration functions, so the first refused
 * registration stops the later ones and becomes the result.
 */
#include "internal/engines/zarn/client/handlers.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <boost/describe.hpp>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/zarn/client/client.h"
#include "internal/engines/zarn/providers/providers.h"

namespace orvo::engines::zarn::client {

namespace trace = common::trace;
namespace typed = router::typed;
namespace tools = ui::tools;
namespace auth = ui::handlers::auth;
namespace journal = common::journal;
namespace jc = common::jsoncodec;
namespace zt = types::zarn;
namespace util = common::util;
using providers::ProviderPtr;
using router::Ctx;

namespace {

// Goes with the refresh cookie set by /client and with the auth data of login and refresh. The
// three places have to use the same value, so that they all work in one realm.
const std::string kRealm = "zarn";
// Of fixed length, so the log does not show how long the hidden value was.
constexpr const char* kMask = "********";

// ---- records of the operations

struct initClientBody {
  providers::Type Type;
  // Empty when the provider has no desktop settings; the client operation then skips the
  // connection check as well.
  std::optional<providers::DesktopSettings> DesktopSettings;
  // The user name of the provider's stored login, left empty when there is none.
  std::string DesktopUser;
};
// Reflection sees only the members named in this list, so a new member has to be added here as
// well as declared. ORVO_FIELDS below gives the JSON names: DesktopUser travels as "desktopUser".
BOOST_DESCRIBE_STRUCT(initClientBody, (), (Type, DesktopSettings, DesktopUser))
ORVO_FIELDS(initClientBody, {"Type", "type", ""}, {"DesktopSettings", "desktopSettings", ""},
            {"DesktopUser", "desktopUser", ""})
struct initClientResponse {
  initClientBody Body;
};
BOOST_DESCRIBE_STRUCT(initClientResponse, (), (Body))

struct remoteCheckBody {
  std::string ConnString;
};
BOOST_DESCRIBE_STRUCT(remoteCheckBody, (), (ConnString))
ORVO_FIELDS(remoteCheckBody, {"ConnString", "connString", ""})
struct remoteCheckRequest {
  remoteCheckBody Body;
};
BOOST_DESCRIBE_STRUCT(remoteCheckRequest, (), (Body))

struct loginBody {
  std::string Username;
  std::string Password;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(loginBody, (), (Username, Password, Fingerprint))
ORVO_FIELDS(loginBody, {"Username", "username", ""}, {"Password", "password", ""},
            {"Fingerprint", "fingerprint", ""})
struct loginRequest {
  loginBody Body;
};
BOOST_DESCRIBE_STRUCT(loginRequest, (), (Body))

struct authResponse {
  auth::AuthData Body;
};
BOOST_DESCRIBE_STRUCT(authResponse, (), (Body))

struct refreshBody {
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(refreshBody, (), (Fingerprint))
ORVO_FIELDS(refreshBody, {"Fingerprint", "fingerprint", ""})
struct refreshRequest {
  std::string RefreshToken;
  refreshBody Body;
};
// Only members taken from outside the body are mapped to a place in the message below, here the
// cookie. Body is left out of that mapping in every record that has one.
BOOST_DESCRIBE_STRUCT(refreshRequest, (), (RefreshToken, Body))
ORVO_API_FIELDS(refreshRequest, {"RefreshToken", typed::Cookie, "RefreshToken", typed::Required})

struct logoutRequest {
  std::string RefreshToken;
};
BOOST_DESCRIBE_STRUCT(logoutRequest, (), (RefreshToken))
ORVO_API_FIELDS(logoutRequest, {"RefreshToken", typed::Cookie, "RefreshToken", typed::Required})

#define ORVO_AUTH_REQUIRED \
  { "Authorization", typed::Header, "Authorization", typed::Required }

struct getFoldersRequest {
  // Declared so that the operation demands the header. The handlers do not read this member: they
  // learn the user from the request context through WhoOf.
  std::string Authorization;
};
BOOST_DESCRIBE_STRUCT(getFoldersRequest, (), (Authorization))
ORVO_API_FIELDS(getFoldersRequest, ORVO_AUTH_REQUIRED)
struct getFoldersResponse {
  std::vector<zt::MailboxFolder> Body;
};
BOOST_DESCRIBE_STRUCT(getFoldersResponse, (), (Body))

struct createFolderBody {
  std::string Name;
  std::string RootFolderKey;
};
BOOST_DESCRIBE_STRUCT(createFolderBody, (), (Name, RootFolderKey))
ORVO_FIELDS(createFolderBody, {"Name", "name", ""}, {"RootFolderKey", "rootFolderKey", ""})
struct createFolderRequest {
  std::string Authorization;
  createFolderBody Body;
};
BOOST_DESCRIBE_STRUCT(createFolderRequest, (), (Authorization, Body))
ORVO_API_FIELDS(createFolderRequest, ORVO_AUTH_REQUIRED)

struct deleteFolderBody {
  std::string FolderKey;
};
BOOST_DESCRIBE_STRUCT(deleteFolderBody, (), (FolderKey))
ORVO_FIELDS(deleteFolderBody, {"FolderKey", "folderKey", ""})
struct deleteFolderRequest {
  std::string Authorization;
  deleteFolderBody Body;
};
BOOST_DESCRIBE_STRUCT(deleteFolderRequest, (), (Authorization, Body))
ORVO_API_FIELDS(deleteFolderRequest, ORVO_AUTH_REQUIRED)

struct getMailsRequest {
  std::string Authorization;
  providers::MailsReq Body;
};
BOOST_DESCRIBE_STRUCT(getMailsRequest, (), (Authorization, Body))
ORVO_API_FIELDS(getMailsRequest, ORVO_AUTH_REQUIRED)
struct getMailsResponse {
  providers::MailsResponse Body;
};
BOOST_DESCRIBE_STRUCT(getMailsResponse, (), (Body))

struct setFlagRequest {
  std::string Authorization;
  providers::FlagReq Body;
};
BOOST_DESCRIBE_STRUCT(setFlagRequest, (), (Authorization, Body))
ORVO_API_FIELDS(setFlagRequest, ORVO_AUTH_REQUIRED)

struct setDeleteRequest {
  std::string Authorization;
  providers::DeleteReq Body;
};
BOOST_DESCRIBE_STRUCT(setDeleteRequest, (), (Authorization, Body))
ORVO_API_FIELDS(setDeleteRequest, ORVO_AUTH_REQUIRED)

struct copyMailsRequest {
  std::string Authorization;
  providers::CopyMoveReq Body;
};
BOOST_DESCRIBE_STRUCT(copyMailsRequest, (), (Authorization, Body))
ORVO_API_FIELDS(copyMailsRequest, ORVO_AUTH_REQUIRED)

struct getMailRequestV2 {
  std::string Authorization;
  // The path members are tied to the route by the names given below, "folderKey" and "id", which
  // have to match the placeholders of "/mails/{folderKey}/{id}".
  std::string FolderKey;
  int64_t ID = 0;
};
BOOST_DESCRIBE_STRUCT(getMailRequestV2, (), (Authorization, FolderKey, ID))
ORVO_API_FIELDS(getMailRequestV2, ORVO_AUTH_REQUIRED, {"FolderKey", typed::Path, "folderKey"},
                {"ID", typed::Path, "id"})
struct getMailResponse {
  zt::MailboxMailContent Body;
};
BOOST_DESCRIBE_STRUCT(getMailResponse, (), (Body))

struct getMailAttachmentRequestV2 {
  std::string Authorization;
  int64_t MessageID = 0;
  // A comma-separated list of part numbers such as "2,3,4"; SectionNumbers turns it into integers
  // before the provider is asked.
  std::string Section;
  std::string FolderKey;
};
BOOST_DESCRIBE_STRUCT(getMailAttachmentRequestV2, (),
                      (Authorization, MessageID, Section, FolderKey))
ORVO_API_FIELDS(getMailAttachmentRequestV2, ORVO_AUTH_REQUIRED, {"MessageID", typed::Path, "id"},
                {"Section", typed::Path, "section"}, {"FolderKey", typed::Path, "folderKey"})
struct getMailAttachmentResponse {
  std::string ContentType;
  std::string ContentDisposition;
  // The parts come from anybody who can send mail, and they are served
  // from the webmail's own origin: no guessing of another type, and a page
  // among them runs in a sandbox without the origin's rights.
  std::string ContentTypeOptions;
  std::string ContentSecurityPolicy;
  typed::RawBody Body;
};
BOOST_DESCRIBE_STRUCT(getMailAttachmentResponse, (),
                      (ContentType, ContentDisposition, ContentTypeOptions, ContentSecurityPolicy,
                       Body))
ORVO_API_FIELDS(getMailAttachmentResponse, {"ContentType", typed::Header, "Content-Type"},
                {"ContentDisposition", typed::Header, "Content-Disposition"},
                {"ContentTypeOptions", typed::Header, "X-Content-Type-Options"},
                {"ContentSecurityPolicy", typed::Header, "Content-Security-Policy"})

struct sendMailRequest {
  std::string Authorization;
  // The message as JSON text inside one form field, since the form also carries files;
  // ReadEmailField decodes it.
  std::string Email;
  // Not marked Required, unlike Email, so a message without attachments leaves the list empty.
  std::vector<typed::FormFile> Files;
};
BOOST_DESCRIBE_STRUCT(sendMailRequest, (), (Authorization, Email, Files))
ORVO_API_FIELDS(sendMailRequest, ORVO_AUTH_REQUIRED,
                {"Email", typed::FormField, "email", typed::Required},
                {"Files", typed::FormFiles, "files"})

struct getSettingsRequest {
  std::string Authorization;
};
BOOST_DESCRIBE_STRUCT(getSettingsRequest, (), (Authorization))
ORVO_API_FIELDS(getSettingsRequest, ORVO_AUTH_REQUIRED)
struct settingsBody {
  std::string Email;
  std::string Domain;
  zt::UserSettings UserSettings;
  // Read for the whole domain and only reported here; the POST on the same path stores the user
  // settings alone.
  providers::ServerSettings ServerSettings;
};
BOOST_DESCRIBE_STRUCT(settingsBody, (), (Email, Domain, UserSettings, ServerSettings))
ORVO_FIELDS(settingsBody, {"Email", "email", ""}, {"Domain", "domain", ""},
            {"UserSettings", "userSettings", ""}, {"ServerSettings", "serverSettings", ""})
struct getSettingsResponse {
  settingsBody Body;
};
BOOST_DESCRIBE_STRUCT(getSettingsResponse, (), (Body))

struct userSettingsBody {
  zt::UserSettings UserSettings;
};
BOOST_DESCRIBE_STRUCT(userSettingsBody, (), (UserSettings))
ORVO_FIELDS(userSettingsBody, {"UserSettings", "userSettings", ""})
struct setUserSettingsRequest {
  std::string Authorization;
  userSettingsBody Body;
};
BOOST_DESCRIBE_STRUCT(setUserSettingsRequest, (), (Authorization, Body))
ORVO_API_FIELDS(setUserSettingsRequest, ORVO_AUTH_REQUIRED)

struct getContactsAutocompleteRequest {
  std::string Authorization;
  std::string Q;
};
BOOST_DESCRIBE_STRUCT(getContactsAutocompleteRequest, (), (Authorization, Q))
ORVO_API_FIELDS(getContactsAutocompleteRequest, ORVO_AUTH_REQUIRED, {"Q", typed::Query, "q"})
struct getContactsAutocompleteResponse {
  std::vector<common::rawmessage::Address> Body;
};
BOOST_DESCRIBE_STRUCT(getContactsAutocompleteResponse, (), (Body))

#undef ORVO_AUTH_REQUIRED

using typed::Empty;

// ---- request values

ProviderPtr ProviderOf(const Ctx& c) {
  // Null when the context holds no provider. The operations dereference the result directly, so
  // the provider has to be in the request context before any of them runs.
  return c.GetAs<ProviderPtr>(providers::kProviderKey).value_or(nullptr);
}

// The mailbox and its domain as the auth middleware leaves them in the context. Both are empty
// strings where the values are not set, so WhoOf is of use only in the groups that carry that
// middleware.
struct Who {
  std::string user;
  std::string domain;
};
Who WhoOf(const Ctx& c) {
  return {c.GetAs<std::string>("user").value_or(""), c.GetAs<std::string>("domain").value_or("")};
}

// Turns a provider's plain error into the result type of an operation without an answer body; no
// error becomes Empty.
orvo::Result<Empty> Done(const orvo::Error& err) {
  if (err) return Fail(trace::Trace(err));
  return Empty{};
}

// An operation that hands the request's body to one provider operation
// and answers 204.
template <class In, class Req>
tools::TypedHandler<In, Empty> BodyOp(orvo::Error (providers::Provider::*op)(
    const common::Context&, const std::string&, const std::string&, const Req&)) {
  // The method is reached through get() because the smart pointer itself has no ->* operator; the
  // temporary pointer lives until the call has ended. The domain goes before the user, and as both
  // are strings the compiler would not notice a swap.
  return [op](Ctx& c, const common::Context& ctx, In& in) -> orvo::Result<Empty> {
    auto w = WhoOf(c);
    return Done((ProviderOf(c).get()->*op)(ctx, w.domain, w.user, in.Body));
  };
}

// A register call that stops at the first refusal.
struct Registrar {
  // Set by the first refused registration and then kept; RegisterOperations returns it.
  orvo::Error err;
  // In and Out are named at each call because they cannot be deduced from a lambda: a lambda
  // converts to TypedHandler only once its types are known.
  template <class In, class Out>
  void Add(const typed::Group& g, std::vector<std::string> tags, std::string method,
           tools::TypedHandler<In, Out> h, std::string path, std::string summary,
           std::string description = {}) {
    // Later calls do nothing after a refusal, so the registration functions need no checks between
    // their calls and the first error is not overwritten.
    if (err) return;
    err = tools::RegTypedHandler<In, Out>(g, std::move(tags), std::move(method), std::move(h),
                                          std::move(path), std::move(summary),
                                          std::move(description));
  }
};

// ---- init

void RegisterInit(Registrar& reg, const typed::Group& g) {
  const std::vector<std::string> tags{"Инициализация"};
  reg.Add<Empty, initClientResponse>(
      g, tags, "GET",
      [](Ctx& c, const common::Context& ctx, Empty&) -> orvo::Result<initClientResponse> {
        auto p = ProviderOf(c);
        auto ds = p->GetDesktopSettings();
        if (!ds) return trace::Failure(ds);
        if (*ds) {
          // The page waits for this answer when it opens, so the check of the remote server gets
          // five seconds of its own instead of the request's whole time.
          auto [tctx, cancel] = common::WithTimeout(ctx, std::chrono::seconds(5));
          // An unreachable server does not fail the operation. The connection string is cleared in
          // the answer only, as nothing is written back to the provider, and the page sees
          // settings without a connection.
          if (auto err = p->CheckRemoteConnection(tctx, (*ds)->ConnectionString)) {
            journal::Debug(err);
            (*ds)->ConnectionString.clear();
          }
          // Reached on both outcomes of the check, since the error branch does not return; it
          // releases the timeout's resources early.
          cancel();
        }
        auto secret = p->GetSecretAuthData();
        if (!secret) return trace::Failure(secret);
        initClientResponse out;
        // With a stored login the refresh token goes out as a cookie, so the page can continue
        // with /refresh instead of asking for a password.
        if (*secret) {
          out.Body.DesktopUser = (*secret)->Username;
          auth::SetRefreshTokenCookie(c, (*secret)->RefreshToken, (*secret)->SessionExpiresIn,
                                      kRealm);
        }
        out.Body.Type = p->GetType();
        // Moved only here, at the end, because the check above still reads and changes the
        // settings.
        out.Body.DesktopSettings = std::move(*ds);
        return out;
      },
      "/client", "Определить тип клиента",
      "При открытии морды сервер должен вернуть свой тип (может быть как локальным, так и "
      "удаленным). В зависимости от типа, на морде должна быть соответствующая логика.");
  reg.Add<remoteCheckRequest, Empty>(
      g, tags, "POST",
      [](Ctx& c, const common::Context& ctx, remoteCheckRequest& in) -> orvo::Result<Empty> {
        auto p = ProviderOf(c);
        // Only the desktop provider may be pointed at another server; any other type is refused
        // before a connection is tried.
        if (p->GetType() != providers::kTypeDesktop)
          return Fail(trace::Error("not supported provider type"));
        // Checked before anything is stored, so a failed attempt leaves the previous connection in
        // place.
        if (auto err = p->CheckRemoteConnection(ctx, in.Body.ConnString)) return Done(err);
        // The current settings are loaded and changed in one member, which keeps their other
        // members as they were when they are saved.
        auto ds = p->GetDesktopSettings();
        if (!ds) return trace::Failure(ds);
        if (!*ds) return Fail(trace::Error("desktop settings not found"));
        // One trailing slash is dropped from the stored string: "host/" is saved as "host", while
        // "host//" becomes "host/". The check above ran on the string as it was received.
        std::string conn = in.Body.ConnString;
        if (conn.ends_with('/')) conn.pop_back();
        (*ds)->ConnectionString = conn;
        return Done(p->SetDesktopSettings(**ds));
      },
      "/remote_check_and_connect", "Проверить подключение к серверу",
      "Если у нас локальный сервер бэкенда, значит запущен дектопный клиент. В таком случае "
      "нужно совершить коннект у удаленному серверу Orvo");
}

// ---- logins

// The text of a record or of the request's headers for the log, with the
// refresh token and the credentials of the headers masked.
std::string MaskedRequest(const refreshRequest& in) {
  boost::json::object o;
  // An empty token stays empty in the log, so a missing cookie can be told from a rejected one.
  o["RefreshToken"] = in.RefreshToken.empty() ? "" : kMask;
  o["Body"] = jc::ToValue(in.Body);
  // A failed serialization gives an empty text: the log line loses a detail, but the request goes
  // on.
  auto text = jc::Serialize(o, "", "  ");
  return text ? *text : std::string();
}

// Groups the values by header name as the client spelled it, each name holding an array, so a
// repeated header keeps all its values. "Accept" and "accept" would be two entries; the comparison
// for masking ignores case.
std::string MaskedHeaders(const Ctx& c) {
  boost::json::object o;
  for (const auto& f : c.Req()) {
    std::string name(f.name_string());
    std::string value(f.value());
    if (util::ToLower(name) == "cookie" || util::ToLower(name) == "authorization") value = kMask;
    // The index operator inserts a null for a new name, which is made an array here; later values
    // of the same name are appended to it.
    auto& slot = o[name];
    if (!slot.is_array()) slot = boost::json::array();
    slot.as_array().emplace_back(value);
  }
  auto text = jc::Serialize(o, "", "  ");
  return text ? *text : std::string();
}

void RegisterAuth(Registrar& reg, const typed::Group& g) {
  const std::vector<std::string> tags{"Авторизация"};
  reg.Add<loginRequest, authResponse>(
      g, tags, "POST",
      [](Ctx& c, const common::Context& ctx, loginRequest& in) -> orvo::Result<authResponse> {
        auto p = ProviderOf(c);
        auto session =
            p->Login(ctx, in.Body.Username, in.Body.Password, c.RealIP(), in.Body.Fingerprint);
        if (!session) {
          // The real cause goes to the debug log only. The client gets the same text for every
          // failure, so it cannot tell an unknown mailbox from a wrong password.
          journal::Debug(session.error());
          return Fail(trace::Error(auth::ErrAuthorizationFailed.Text()));
        }
        auto data = auth::ReturnAuthData(c, *session, false, kRealm);
        if (!data) return trace::Failure(data);
        return authResponse{std::move(*data)};
      },
      "/login", "Логин",
      "Авторизует пользователя по логину и паролю. Возвращает RefreshToken в cookie");
  reg.Add<refreshRequest, authResponse>(
      g, tags, "POST",
      [](Ctx& c, const common::Context& ctx, refreshRequest& in) -> orvo::Result<authResponse> {
        // Logs the refusal together with the masked request and headers, then returns the error,
        // so that each exit for a refused token leaves the same kind of entry.
        auto failed = [&](const std::string& reason, const orvo::Error& err) {
          journal::Debug(fmt::format(
              "refresh_failed. reason: {}, error: {}\n\nrequest:\n\n{}\n\nheaders:\n\n{}", reason,
              err.Text(), MaskedRequest(in), MaskedHeaders(c)));
          return Fail(err);
        };
        // Answered without asking the provider; the reason in the log is empty because the error
        // text already tells it.
        if (in.RefreshToken.empty()) return failed("", trace::Trace(auth::ErrRefreshTokenRequired));
        auto p = ProviderOf(c);
        auto r = p->Refresh(ctx, in.RefreshToken, c.RealIP(), in.Body.Fingerprint);
        // The failure logged below carries only FailReason and the fixed authorization text, so
        // any other provider error is written here or its cause would be lost. An ordinary refusal
        // is not logged twice.
        if (r.Err && r.Err.Text().find(auth::ErrAuthorizationFailed.Text()) == std::string::npos)
          journal::Debug(r.Err);
        // The session decides, not the error: without one the refresh is refused even if the
        // provider gave no error, and with one it goes on.
        if (!r.Session)
          return failed(r.FailReason, trace::Error(auth::ErrAuthorizationFailed.Text()));
        auto data = auth::ReturnAuthData(c, *r.Session, false, kRealm);
        if (!data) return trace::Failure(data);
        return authResponse{std::move(*data)};
      },
      "/refresh", "Рефреш", "По рефреш токену возвращает новый аксесс токен");
  reg.Add<logoutRequest, Empty>(
      g, tags, "POST",
      [](Ctx& c, const common::Context& ctx, logoutRequest& in) -> orvo::Result<Empty> {
        if (in.RefreshToken.empty()) return Fail(trace::Trace(auth::ErrRefreshTokenRequired));
        // A failed removal is only logged and the client still gets a successful logout.
        if (auto err = ProviderOf(c)->Logout(ctx, in.RefreshToken)) journal::Debug(err);
        return Empty{};
      },
      "/logout", "Выход", "Выполняет удаление сессий и логаут");
}

// ---- mailbox

// "2,3,4" as its numbers.
orvo::Result<std::vector<int>> SectionNumbers(const std::string& section) {
  // Walks from comma to comma. For "2,13" the first round takes "2" and moves start to 2; the
  // second finds no comma, takes "13" as the rest and ends, giving 2 and 13.
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    size_t comma = section.find(',', start);
    std::string piece = section.substr(start, comma == std::string::npos ? comma : comma - start);
    int n = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece has to be a number. "2x" stops before its end, " 2" fails because from_chars
    // skips no spaces, and a value beyond int is out of range. An empty section, "2,,3" and "2,"
    // fail on their empty piece.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.empty())
      return Fail(trace::Errorf("invalid section number {}", util::GoQuote(piece)));
    out.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A raw header value as one field line: a folded value's line breaks would
// end the reply's header.
std::string OneLine(const std::string& v) {
  // Only the breaks and NUL go. The blank that begins a continuation line stays, so a value folded
  // after "attachment;" still reads "attachment; filename=a.txt".
  std::string out;
  out.reserve(v.size());
  for (char ch : v)
    if (ch != '\r' && ch != '\n' && ch != '\0') out += ch;
  return out;
}

constexpr const char* kSendDescription =
    "Формат email: {\"from\":\"user@example.org\",\"to\":[\"friend@example.org\"],"
    "\"cc\":[\"colleague@example.org\"],\"subject\":\"Тема письма\",\"plain\":\"Текст письма\","
    "\"html\":\"<p>Текст письма</p>\",\"bodyType\":\"text\"}";

// Fails both on text that is not JSON and on JSON that does not fit the message record, so a
// provider receives only a fully decoded message.
orvo::Result<providers::MailboxNewMail> ReadEmailField(const std::string& email) {
  providers::MailboxNewMail mail;
  auto parsed = jc::Parse(email);
  if (!parsed) return trace::Failure(parsed);
  if (auto err = jc::FromValue(*parsed, mail)) return Fail(trace::Trace(err));
  return mail;
}

// The send and draft operations: the form's "email" field as the message,
// its files as the attachments.
tools::TypedHandler<sendMailRequest, Empty> FormOp(orvo::Error (providers::Provider::*op)(
    const common::Context&, const std::string&, const std::string&,
    const providers::MailboxNewMail&, const std::vector<providers::UploadedFile>&)) {
  return [op](Ctx& c, const common::Context& ctx, sendMailRequest& in) -> orvo::Result<Empty> {
    // Decoded before the provider is called, so a malformed field sends and saves nothing.
    auto mail = ReadEmailField(in.Email);
    if (!mail) return trace::Failure(mail);
    auto w = WhoOf(c);
    // The files are passed on without conversion, which compiles only while typed::FormFile and
    // providers::UploadedFile are the same type.
    return Done((ProviderOf(c).get()->*op)(ctx, w.domain, w.user, *mail, in.Files));
  };
}

void RegisterMailbox(Registrar& reg, const typed::Group& g) {
  const std::vector<std::string> folders{"Почта: папки"};
  const std::vector<std::string> mails{"Почта: сообщения"};
  reg.Add<getFoldersRequest, getFoldersResponse>(
      g, folders, "GET",
      [](Ctx& c, const common::Context& ctx,
         getFoldersRequest&) -> orvo::Result<getFoldersResponse> {
        auto w = WhoOf(c);
        auto tree = ProviderOf(c)->GetFolders(ctx, w.domain, w.user);
        if (!tree) return trace::Failure(tree);
        return getFoldersResponse{std::move(*tree)};
      },
      "/folders", "Получить список папок");
  reg.Add<createFolderRequest, Empty>(
      g, folders, "POST",
      [](Ctx& c, const common::Context& ctx, createFolderRequest& in) {
        auto w = WhoOf(c);
        // Written out rather than made with BodyOp, because the provider takes the two strings
        // separately and not the body record.
        return Done(ProviderOf(c)->CreateFolder(ctx, w.domain, w.user, in.Body.Name,
                                                in.Body.RootFolderKey));
      },
      "/folders", "Создать папку");
  reg.Add<deleteFolderRequest, Empty>(
      g, folders, "DELETE",
      [](Ctx& c, const common::Context& ctx, deleteFolderRequest& in) {
        auto w = WhoOf(c);
        return Done(ProviderOf(c)->DeleteFolder(ctx, w.domain, w.user, in.Body.FolderKey));
      },
      "/folders", "Удалить папку");
  reg.Add<getMailsRequest, getMailsResponse>(
      g, mails, "POST",
      [](Ctx& c, const common::Context& ctx,
         getMailsRequest& in) -> orvo::Result<getMailsResponse> {
        auto w = WhoOf(c);
        auto r = ProviderOf(c)->GetFolderMails(ctx, w.domain, w.user, in.Body);
        if (!r) return trace::Failure(r);
        getMailsResponse out;
        out.Body.Items = std::move(r->Mails);
        out.Body.Meta.Unseen = r->Unseen;
        // Filled by position: offset, total, count. Offset and count repeat the request and only
        // the total is the provider's, so a request for 25 from 50 in a folder of 120 answers 50,
        // 120, 25.
        out.Body.Pagination = {in.Body.Pagination.Offset, r->Total, in.Body.Pagination.Count};
        return out;
      },
      "/mails", "Получить список сообщений");
  reg.Add<setFlagRequest, Empty>(g, mails, "POST",
                                 BodyOp<setFlagRequest>(&providers::Provider::SetFlag),
                                 "/mails/flag", "Пометить сообщение");
  reg.Add<setDeleteRequest, Empty>(g, mails, "POST",
                                   BodyOp<setDeleteRequest>(&providers::Provider::SetDelete),
                                   "/mails/delete", "Удалить сообщение");
  reg.Add<setFlagRequest, Empty>(g, mails, "POST",
                                 BodyOp<setFlagRequest>(&providers::Provider::SetSeen),
                                 "/mails/seen", "Пометить сообщение как прочитанное");
  reg.Add<copyMailsRequest, Empty>(g, mails, "POST",
                                   BodyOp<copyMailsRequest>(&providers::Provider::CopyMails),
                                   "/mails/copy", "Скопировать сообщение");
  reg.Add<copyMailsRequest, Empty>(
      g, mails, "POST",
      [](Ctx& c, const common::Context& ctx, copyMailsRequest& in) {
        auto w = WhoOf(c);
        // MoveMails takes one argument more than the signature BodyOp accepts, hence a handler of
        // its own, although its request record is the one of the copy operation.
        return Done(ProviderOf(c)->MoveMails(ctx, w.domain, w.user, in.Body, false));
      },
      "/mails/move", "Переместить сообщение");
  reg.Add<getMailRequestV2, getMailResponse>(
      g, mails, "GET",
      [](Ctx& c, const common::Context& ctx,
         getMailRequestV2& in) -> orvo::Result<getMailResponse> {
        auto w = WhoOf(c);
        auto m = ProviderOf(c)->GetMail(ctx, w.domain, w.user, in.ID, in.FolderKey);
        if (!m) return trace::Failure(m);
        return getMailResponse{std::move(*m)};
      },
      "/mails/{folderKey}/{id}", "Получить сообщение v2");
  reg.Add<getMailAttachmentRequestV2, getMailAttachmentResponse>(
      g, mails, "GET",
      [](Ctx& c, const common::Context& ctx,
         getMailAttachmentRequestV2& in) -> orvo::Result<getMailAttachmentResponse> {
        // A malformed section is refused before the provider has to look for the message.
        auto section = SectionNumbers(in.Section);
        if (!section) return trace::Failure(section);
        auto w = WhoOf(c);
        auto a = ProviderOf(c)->GetMailAttachment(ctx, w.domain, w.user, in.MessageID, *section,
                                                  in.FolderKey);
        if (!a) return trace::Failure(a);
        getMailAttachmentResponse out;
        // Both values come from the mail's own part headers, so they pass through OneLine before
        // they become headers of this answer.
        out.ContentType = OneLine(a->ContentType);
        out.ContentDisposition = OneLine(a->ContentDisposition);
        // Set for each attachment whatever its declared type, because that type is the sender's
        // claim.
        out.ContentTypeOptions = "nosniff";
        out.ContentSecurityPolicy = "sandbox";
        out.Body.Data = std::move(a->Body);
        return out;
      },
      "/mails/{folderKey}/{id}/attachment/{section}", "Скачать вложение v2");
  reg.Add<sendMailRequest, Empty>(g, mails, "POST", FormOp(&providers::Provider::SendMail),
                                  "/mails/send", "Отправить письмо", kSendDescription);
  reg.Add<sendMailRequest, Empty>(g, mails, "POST", FormOp(&providers::Provider::SaveDraft),
                                  "/mails/draft", "Сохранить письмо в черновики",
                                  "Формат точно такой же, как и при отправке письма");
}

// ---- user settings and contacts

void RegisterUser(Registrar& reg, const typed::Group& g) {
  const std::vector<std::string> tags{"Пользователь"};
  reg.Add<getSettingsRequest, getSettingsResponse>(
      g, tags, "GET",
      [](Ctx& c, const common::Context& ctx,
         getSettingsRequest&) -> orvo::Result<getSettingsResponse> {
        auto w = WhoOf(c);
        auto p = ProviderOf(c);
        // Both reads have to succeed; a failure of either answers with the error instead of half
        // of the settings.
        auto us = p->GetUserSettings(ctx, w.domain, w.user);
        if (!us) return trace::Failure(us);
        auto ss = p->GetServerSettings(ctx, w.domain);
        if (!ss) return trace::Failure(ss);
        // Filled by position in the order of settingsBody. The user name serves as the e-mail
        // address.
        return getSettingsResponse{{w.user, w.domain, std::move(*us), std::move(*ss)}};
      },
      "/settings", "Получить настройки",
      "Получает общие настройки сервера и персональные настройки пользователя");
  reg.Add<setUserSettingsRequest, Empty>(
      g, tags, "POST",
      [](Ctx& c, const common::Context& ctx, setUserSettingsRequest& in) {
        auto w = WhoOf(c);
        return Done(ProviderOf(c)->SetUserSettings(ctx, w.domain, w.user, in.Body.UserSettings));
      },
      "/settings", "Сохранить настройки пользователя",
      "Принимает json в произвольном формате и отдает как есть. Все на откуп клиенту");
}

void RegisterContacts(Registrar& reg, const typed::Group& g) {
  reg.Add<getContactsAutocompleteRequest, getContactsAutocompleteResponse>(
      g, {"Контакты"}, "GET",
      [](Ctx& c, const common::Context& ctx,
         getContactsAutocompleteRequest& in) -> orvo::Result<getContactsAutocompleteResponse> {
        auto w = WhoOf(c);
        // The query is not marked Required, so an empty string can arrive here and is handed on as
        // it is; what it matches is up to the provider.
        auto list = ProviderOf(c)->GetContactsAutocomplete(ctx, w.domain, w.user, in.Q);
        if (!list) return trace::Failure(list);
        return getContactsAutocompleteResponse{std::move(*list)};
      },
      "/autocomplete", "Получить список контактов для автодополнения",
      "Выполняет поиск в глобальной адресной книге и в доступных адресных книгах пользователя");
}

}  // namespace

// Called once per API to set up its operations. On an error some of them may already be
// registered, since nothing is taken back.
orvo::Error RegisterOperations(const typed::API& api) {
  Registrar reg;
  auto root = api.Root();
  // The init and auth groups get no auth middleware here: a client calls them before it has an
  // access token.
  RegisterInit(reg, root.NewGroup("/init"));
  RegisterAuth(reg, root.NewGroup("/auth/zarn"));
  auto user = root.NewGroup("/user");
  auto mailbox = root.NewGroup("/mailbox");
  auto contacts = root.NewGroup("/contacts");
  // Goes over pointers so that the middleware is added to the same group objects that are passed
  // to the registration functions below, not to copies. A new group with mailbox data belongs in
  // this list, or WhoOf would find no user there.
  for (auto* g : {&user, &mailbox, &contacts}) {
    g->UseMiddleware(auth::TypedAuthMiddleware(api));
    g->UseMiddleware(RestartTimeMiddleware());
  }
  RegisterUser(reg, user);
  RegisterMailbox(reg, mailbox);
  RegisterContacts(reg, contacts);
  return reg.err;
}

}  // namespace orvo::engines::zarn::client
