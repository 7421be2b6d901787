// The server with one more engine: typed test operations of every shape the
// webmail registers, on a listener of their own, for the tests with curl and
// requests in web_typed_test.py. The port is read from the file
// "typed-api.port" in the working folder; when a file "typed-api.duplicate"
// is there too, the engine registers one operation twice and so fails to
// load.
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/engine.h"
#include "internal/engines/router/typed/typed.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/ui/ui.h"
#include "internal/plugins/settingsdb/auth_sessions.h"
#include "internal/start.h"

namespace orvo::typedtest {

namespace typed = engines::router::typed;
namespace tools = engines::ui::tools;
namespace auth = engines::ui::handlers::auth;
namespace trace = common::trace;
using engines::router::Ctx;

// The input is one required cookie and no body. The duplicate registration in RegisterOperations
// takes this type again.
struct LogoutIn {
  std::string RefreshToken;
};
BOOST_DESCRIBE_STRUCT(LogoutIn, (), (RefreshToken))
ORVO_API_FIELDS(LogoutIn, {"RefreshToken", typed::Cookie, "RefreshToken", typed::Required})

struct LoginBody {
  // The second string of each ORVO_FIELDS entry is the JSON key, so Username arrives as
  // "username". A new field has to be added to both macro lists below as well as here.
  std::string Username;
  std::string Password;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(LoginBody, (), (Username, Password, Fingerprint))
ORVO_FIELDS(LoginBody, {"Username", "username", "", 0}, {"Password", "password", "", 0},
            {"Fingerprint", "fingerprint", "", 0})

struct LoginIn {
  // Body carries the payload and has no entry in an ORVO_API_FIELDS list, neither here nor in
  // AttachmentOut, where the headers beside it are listed.
  LoginBody Body;
};
BOOST_DESCRIBE_STRUCT(LoginIn, (), (Body))

struct AuthOut {
  auth::AuthData Body;
};
BOOST_DESCRIBE_STRUCT(AuthOut, (), (Body))

struct ClientIn {
  std::string Client;
};
BOOST_DESCRIBE_STRUCT(ClientIn, (), (Client))
ORVO_API_FIELDS(ClientIn, {"Client", typed::Header, "X-Client", typed::Required})

struct ClientType {
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(ClientType, (), (Type))
ORVO_FIELDS(ClientType, {"Type", "type", "", 0})

struct ClientOut {
  ClientType Body;
};
BOOST_DESCRIBE_STRUCT(ClientOut, (), (Body))

struct WhoIn {
  // Required here, yet the whoami handler never reads it: the user comes from the request context.
  // Q has no Required flag, so it may be left out.
  std::string Authorization;
  std::string Q;
};
BOOST_DESCRIBE_STRUCT(WhoIn, (), (Authorization, Q))
ORVO_API_FIELDS(WhoIn, {"Authorization", typed::Header, "Authorization", typed::Required},
                {"Q", typed::Query, "q"})

struct Who {
  std::string User;
  std::string Lp;
  std::string Domain;
  bool IsAdmin = false;
  std::string Q;
};
BOOST_DESCRIBE_STRUCT(Who, (), (User, Lp, Domain, IsAdmin, Q))
ORVO_FIELDS(Who, {"User", "user", "", 0}, {"Lp", "lp", "", 0}, {"Domain", "domain", "", 0},
            {"IsAdmin", "isAdmin", "", 0}, {"Q", "q", "", 0})

struct WhoOut {
  Who Body;
};
BOOST_DESCRIBE_STRUCT(WhoOut, (), (Body))

struct SendIn {
  std::string Authorization;
  // Arrives as the text of one form field; the handler parses it as JSON itself.
  std::string Email;
  std::vector<typed::FormFile> Files;
};
BOOST_DESCRIBE_STRUCT(SendIn, (), (Authorization, Email, Files))
ORVO_API_FIELDS(SendIn, {"Authorization", typed::Header, "Authorization", typed::Required},
                {"Email", typed::FormField, "email", typed::Required},
                {"Files", typed::FormFiles, "files"})

struct Stored {
  // The key into Uploads::files; a client puts it into the attachment path to fetch the same file
  // again.
  int64_t Id = 0;
  std::string Name;
  uint64_t Size = 0;
  std::string Sha256;
};
BOOST_DESCRIBE_STRUCT(Stored, (), (Id, Name, Size, Sha256))
ORVO_FIELDS(Stored, {"Id", "id", "", 0}, {"Name", "name", "", 0}, {"Size", "size", "", 0},
            {"Sha256", "sha256", "", 0})

struct Sent {
  // A JSON value and not a string, so the parsed mail goes back as JSON structure instead of
  // quoted text.
  boost::json::value Email;
  std::vector<Stored> Files;
};
BOOST_DESCRIBE_STRUCT(Sent, (), (Email, Files))
ORVO_FIELDS(Sent, {"Email", "email", "", 0}, {"Files", "files", "", 0})

struct SendOut {
  Sent Body;
};
BOOST_DESCRIBE_STRUCT(SendOut, (), (Body))

struct AttachmentIn {
  std::string Authorization;
  // Only Id selects the file. FolderKey and Section are echoed in the download name, which shows
  // the test how the path was split.
  std::string FolderKey;
  int64_t Id = 0;
  std::string Section;
};
BOOST_DESCRIBE_STRUCT(AttachmentIn, (), (Authorization, FolderKey, Id, Section))
ORVO_API_FIELDS(AttachmentIn, {"Authorization", typed::Header, "Authorization", typed::Required},
                {"FolderKey", typed::Path, "folderKey"}, {"Id", typed::Path, "id"},
                {"Section", typed::Path, "section"})

struct AttachmentOut {
  std::string ContentType;
  std::string ContentDisposition;
  typed::RawBody Body;
};
BOOST_DESCRIBE_STRUCT(AttachmentOut, (), (ContentType, ContentDisposition, Body))
ORVO_API_FIELDS(AttachmentOut, {"ContentType", typed::Header, "Content-Type"},
                {"ContentDisposition", typed::Header, "Content-Disposition"})

namespace {

// The uploaded files, kept in their temporary files until the process ends.
struct Uploads {
  // Guards both files and next; handlers hold it for each access.
  std::mutex mu;
  std::map<int64_t, typed::FormFile> files;
  // The first upload gets 1048576, the second 1048577.
  int64_t next = 1 << 20;  // beyond 2^20, so that the ids are not small
};
Uploads& Store() {
  // Built on the first call and shared by the send and attachment handlers; the language makes
  // this first construction happen once even with concurrent requests.
  static Uploads u;
  return u;
}

// Two lower-case digits per byte with a leading zero: the bytes 0x0a 0xff give "0aff".
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Hashes the file in pieces, so memory use does not grow with the upload. pread takes its own
// offset and leaves the descriptor's position unchanged.
orvo::Result<std::string> Sha256(const typed::FormFile& f) {
  // The deleter frees the context on every return path, failed reads included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Fail(trace::Error("sha256"));
  std::string buf(1 << 16, '\0');
  uint64_t off = 0;
  // With full reads, a file of 150000 bytes takes 65536, 65536 and 18928 bytes. A short read is
  // fine, as off grows by what really came. An empty file skips the loop and gets the digest of no
  // bytes.
  while (off < f.Size) {
    ssize_t n = ::pread(f.Fd(), buf.data(), buf.size(), off_t(off));
    // Zero means the file ended before f.Size bytes; without this case the loop would never
    // finish.
    if (n <= 0) return Fail(trace::Error("read the uploaded file"));
    EVP_DigestUpdate(md.get(), buf.data(), size_t(n));
    off += uint64_t(n);
  }
  // Sized for the largest digest; len comes back as 32 for SHA-256, so Hex returns 64 characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return Hex(out, len);
}

// Returns the first line only, without its line end. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::string s;
  std::getline(in, s);
  return s;
}

// Stops at the first registration that fails and returns its error; an empty Error means all were
// accepted.
orvo::Error RegisterOperations(const typed::API& api, bool duplicate) {
  // This group gets no auth middleware, because login has to work before the client has anything
  // to put into Authorization.
  auto login = api.Root().NewGroup("/auth/test");
  if (auto err = tools::RegTypedHandler<LogoutIn, typed::Empty>(
          login, {"Авторизация"}, "POST",
          [](Ctx& c, const common::Context& ctx, LogoutIn& in) -> orvo::Result<typed::Empty> {
            // The result is dropped, so the client gets the same empty reply whether or not a
            // session was taken.
            std::ignore = plugins::settingsdb::TakeAuthSession(ctx, in.RefreshToken);
            (void)c;
            return typed::Empty{};
          },
          "/logout", "Выход"))
    return err;
  if (auto err = tools::RegTypedHandler<LoginIn, AuthOut>(
          login, {"Авторизация"}, "POST",
          [](Ctx& c, const common::Context& ctx, LoginIn& in) -> orvo::Result<AuthOut> {
            const LoginBody& b = in.Body;
            auto session =
                auth::WebAuthHelper(ctx, b.Username, b.Password, b.Fingerprint,
                                    auth::IsBuiltInAdmin(b.Username, b.Password), c.RealIP());
            if (!session) return trace::Failure(session);
            // The refresh cookie goes onto the reply through the router's
            // request context.
            auto data = auth::ReturnAuthData(c, *session, false, "zarn");
            if (!data) return trace::Failure(data);
            return AuthOut{std::move(*data)};
          },
          "/login", "Логин", "Вход с именем и паролем"))
    return err;
  if (auto err = tools::RegTypedHandler<ClientIn, ClientOut>(
          login, {"Инициализация"}, "GET",
          [](Ctx&, const common::Context&, ClientIn& in) -> orvo::Result<ClientOut> {
            // The outer braces fill ClientOut, the inner ones ClientType: the header "X-Client:
            // web" comes back as type "web".
            return ClientOut{{in.Client}};
          },
          "/client", "Тип клиента"))
    return err;
  // The full path differs (/auth/again/logout against /auth/test/logout), so the clash does not
  // come from equal paths. Method, last path part and both types are the same.
  if (duplicate) {
    auto again = api.Root().NewGroup("/auth/again");
    if (auto err = tools::RegTypedHandler<LogoutIn, typed::Empty>(
            again, {}, "POST",
            [](Ctx&, const common::Context&, LogoutIn&) -> orvo::Result<typed::Empty> {
              return typed::Empty{};
            },
            "/logout"))
      return err;
  }

  auto test = api.Root().NewGroup("/test");
  // Covers the three operations of this group, while those under /auth stay outside it.
  test.UseMiddleware(auth::TypedAuthMiddleware(api));
  if (auto err = tools::RegTypedHandler<WhoIn, WhoOut>(
          test, {"Тест"}, "GET",
          [](Ctx& c, const common::Context&, WhoIn& in) -> orvo::Result<WhoOut> {
            WhoOut out;
            // A value absent from the context shows up as an empty string in the reply instead of
            // failing the request.
            out.Body.User = c.GetAs<std::string>("user").value_or("");
            out.Body.Lp = c.GetAs<std::string>("lp").value_or("");
            out.Body.Domain = c.GetAs<std::string>("domain").value_or("");
            out.Body.IsAdmin = tools::IsAdmin(c);
            out.Body.Q = in.Q;
            return out;
          },
          "/whoami", "Кто я"))
    return err;
  if (auto err = tools::RegTypedHandler<SendIn, SendOut>(
          test, {"Тест"}, "POST",
          [](Ctx&, const common::Context&, SendIn& in) -> orvo::Result<SendOut> {
            SendOut out;
            // Parsed before any file is touched, so a 422 reply leaves nothing in the store.
            auto email = common::jsoncodec::Parse(in.Email);
            if (!email) return Fail(engines::router::NewHTTPError(422, "email is not JSON"));
            out.Body.Email = std::move(*email);
            for (auto& f : in.Files) {
              // Hashed before the lock is taken, so a large file does not hold up other requests.
              auto sum = Sha256(f);
              if (!sum) return trace::Failure(sum);
              std::lock_guard lock(Store().mu);
              int64_t id = Store().next++;
              // Copied, not moved, since the next line still reads f.
              Store().files[id] = f;
              // Filled by position, so this order must match the fields of Stored.
              out.Body.Files.push_back({id, f.Filename, f.Size, *sum});
            }
            return out;
          },
          "/mails/send", "Отправить письмо"))
    return err;
  if (auto err = tools::RegTypedHandler<AttachmentIn, AttachmentOut>(
          test, {"Тест"}, "GET",
          [](Ctx&, const common::Context&, AttachmentIn& in) -> orvo::Result<AttachmentOut> {
            typed::FormFile f;
            {
              std::lock_guard lock(Store().mu);
              // find, unlike operator[], adds no empty entry for an unknown id.
              auto it = Store().files.find(in.Id);
              if (it == Store().files.end())
                return Fail(engines::router::NewHTTPError(404, "no such file"));
              // Copied out so that the lock ends with this block and ReadAll runs without it.
              f = it->second;
            }
            auto data = f.ReadAll();
            if (!data) return trace::Failure(data);
            AttachmentOut out;
            out.ContentType = "application/octet-stream";
            // Folder key "inbox", section "2" and file "a.txt" give the name "inbox-2-a.txt".
            out.ContentDisposition = fmt::format("attachment; filename=\"{}-{}-{}\"", in.FolderKey,
                                                 in.Section, f.Filename);
            out.Body.Data = std::move(*data);
            return out;
          },
          "/mails/{folderKey}/{id}/attachment/{section}", "Скачать вложение"))
    return err;
  return {};
}

// Load sets up the router, registers the operations and only then starts the listener as a task;
// WaitExit waits for that task.
class Engine : public engines::Engine {
 public:
  orvo::Error Load(const common::Context& ctx) override {
    // atoi gives 0 for empty or non-numeric text, so the check below also covers a missing file.
    int port = std::atoi(ReadFile("typed-api.port").c_str());
    if (port <= 0) return trace::Error("no port in typed-api.port");
    router_ = engines::ui::NewRouter(ctx, std::make_shared<std::atomic<bool>>(false));
    typed::Config cfg;
    cfg.Title = "Typed test API";
    typed::API api(router_->NewGroup("/backend"), cfg);
    // Only whether the file opens counts; an empty one is enough.
    bool duplicate = std::ifstream("typed-api.duplicate").good();
    // Comes before the task starts, so a refused registration means that the port is never opened.
    if (auto err = RegisterOperations(api, duplicate)) return trace::Trace(err);
    auto handler = router_->Handler();
    // Captured by value, because the task goes on after Load has returned and its locals are gone.
    tasks_.Go([ctx, handler, port](std::function<void()> done) {
      engines::StartServer(ctx, port, std::nullopt, handler, std::move(done),
                           engines::ui::kMaxBodyBytes, engines::ui::Timeouts());
    });
    return {};
  }
  void WaitExit() override { tasks_.WaitExit(); }

 private:
  // Declared before tasks_, so it is destroyed after it.
  std::unique_ptr<engines::router::Router> router_;
  engines::ActiveTasks tasks_;
};

}  // namespace
}  // namespace orvo::typedtest

// The test engine is appended to the usual list, so it runs in one process with the server's own
// engines.
int main() {
  return orvo::Main("", [] {
    auto list = orvo::PassEngines();
    list.push_back(std::make_shared<orvo::typedtest::Engine>());
    return list;
  });
}
