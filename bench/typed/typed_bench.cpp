// One request through a typed operation and through a plain route that binds
// the same record with the router's binder and answers the same JSON.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/engines/router/binder.h"
#include "internal/engines/router/typed/typed.h"

namespace router = orvo::engines::router;
namespace typed = orvo::engines::router::typed;

struct LoginBody {
  std::string Username;
  std::string Password;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(LoginBody, (), (Username, Password, Fingerprint))
ORVO_FIELDS(LoginBody, {"Username", "username", "", 0}, {"Password", "password", "", 0},
            {"Fingerprint", "fingerprint", "", 0})

struct LoginIn {
  // Required from the X-Client header, so Run sets that header on every request; the plain login
  // route never reads it.
  std::string Client;
  LoginBody Body;
};
BOOST_DESCRIBE_STRUCT(LoginIn, (), (Client, Body))
ORVO_API_FIELDS(LoginIn, {"Client", typed::Header, "X-Client", typed::Required})

struct Reply {
  std::string User;
  int64_t Size = 0;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (User, Size))

struct ReplyOut {
  Reply Body;
};
BOOST_DESCRIBE_STRUCT(ReplyOut, (), (Body))

struct UploadIn {
  std::string Email;
  std::vector<typed::FormFile> Files;
};
BOOST_DESCRIBE_STRUCT(UploadIn, (), (Email, Files))
ORVO_API_FIELDS(UploadIn, {"Email", typed::FormField, "email", typed::Required},
                {"Files", typed::FormFiles, "files"})

struct PlainUpload {
  // Holds just the form field; the plain upload handler gets the files from its own multipart
  // parse.
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(PlainUpload, (), (Email))
ORVO_BIND(PlainUpload, {"Email", router::Form, "email"})

namespace {

namespace http = boost::beast::http;

// One router carries both variants of each request, typed under /t and plain under /p, so a pair
// of benchmarks differs only in the route it hits. The handlers merely echo a name or add up file
// sizes, to keep their own work small beside the binding and encoding.
struct Setup {
  router::Router r;
  Setup() {
    typed::API api(r.NewGroup("/t"), {});
    std::ignore = typed::Register<LoginIn, ReplyOut>(
        api.Root(), {"POST", "/login", {}, "", "", {}, {}},
        [](typed::OpContext&, LoginIn& in) -> orvo::Result<ReplyOut> {
          return ReplyOut{{in.Body.Username, 0}};
        });
    std::ignore = typed::Register<UploadIn, ReplyOut>(
        api.Root(), {"POST", "/upload", {}, "", "", {}, {}},
        [](typed::OpContext&, UploadIn& in) -> orvo::Result<ReplyOut> {
          int64_t n = 0;
          for (auto& f : in.Files) n += int64_t(f.Size);
          return ReplyOut{{in.Email, n}};
        });
    r.Add("POST", "/p/login", [](router::Ctx& c) -> orvo::Error {
      LoginBody b;
      if (auto err = router::Bind(c, b)) return err;
      auto text = orvo::common::jsoncodec::Marshal(Reply{b.Username, 0});
      return c.JSON(200, *text);
    });
    r.Add("POST", "/p/upload", [](router::Ctx& c) -> orvo::Error {
      PlainUpload u;
      if (auto err = router::Bind(c, u)) return err;
      // The boundary has to come from the Content-Type header, since the body alone does not
      // declare it.
      auto parts = router::ParseMultipart(
          c.Req().body(), router::MediaTypeParam(c.Header("Content-Type"), "boundary"));
      int64_t n = 0;
      // Parts without a file name are form fields and are left out. For the body from Upload, the
      // 8 bytes of the email part do not count and n ends at 5242880, the size of the one file.
      for (auto& p : *parts)
        if (!p.FileName.empty()) n += int64_t(p.Data.size());
      auto text = orvo::common::jsoncodec::Marshal(Reply{u.Email, n});
      return c.JSON(200, *text);
    });
  }
};

// Built on the first call and then shared by all the benchmarks, so the routes are registered once
// per process.
Setup& S() {
  static Setup s;
  return s;
}

void Run(benchmark::State& state, const std::string& target, const std::string& ctype,
         const std::string& body) {
  for (auto _ : state) {
    // A fresh request per iteration, so building it and copying the body are part of the measured
    // time, equally for both variants.
    router::Request req{http::verb::post, target, 11};
    req.set(http::field::content_type, ctype);
    req.set("X-Client", "web");
    req.body() = body;
    // Must follow the body assignment, because it derives Content-Length from the body as it is
    // then.
    req.prepare_payload();
    router::Response res;
    S().r.Serve(orvo::common::Context::Background(), req, res);
    // Without this check a rejected request would pass for a fast one.
    if (res.result_int() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(res);
  }
}

const std::string kLogin =
    R"({"username":"joe@example.org","password":"secret","fingerprint":"f"})";

std::string Upload() {
  // The fixed seed gives the same 5 << 20 = 5242880 bytes in every run, which keeps results
  // comparable.
  std::mt19937 rng(7);
  std::string file(5 << 20, '\0');
  for (char& c : file) c = char(rng());
  // The delimiter lines are "--" plus the boundary b, so they must agree with the boundary=b that
  // the upload benchmarks send.
  return "--b\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n{\"to\":1}\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n\r\n" +
         file + "\r\n--b--\r\n";
}

void BM_TypedLogin(benchmark::State& s) { Run(s, "/t/login", "application/json", kLogin); }
void BM_PlainLogin(benchmark::State& s) { Run(s, "/p/login", "application/json", kLogin); }
void BM_TypedUpload5MB(benchmark::State& s) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the body is generated once, before the timed loop.
  static const std::string body = Upload();
  Run(s, "/t/upload", "multipart/form-data; boundary=b", body);
}
void BM_PlainUpload5MB(benchmark::State& s) {
  static const std::string body = Upload();
  Run(s, "/p/upload", "multipart/form-data; boundary=b", body);
}

BENCHMARK(BM_TypedLogin);
BENCHMARK(BM_PlainLogin);
BENCHMARK(BM_TypedUpload5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUpload5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
