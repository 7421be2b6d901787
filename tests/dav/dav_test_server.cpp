// A WebDAV server for the tests with outside clients: the core handler over
// the real listener, with an in-memory tree behind it.
//
//   dav_test_server PORT [USER PASSWORD]
//
// With a user, every request must carry its Basic credentials. Runs until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/common/context.h"
#include "internal/common/util/base64.h"
#include "internal/engines/server.h"
#include "internal/engines/web/dav/webdav/webdav.h"
#include "tests/dav/memtree.h"

namespace webdav = orvo::engines::web::dav::webdav;
namespace http = boost::beast::http;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT [USER PASSWORD]\n", argv[0]);
    return 2;
  }
  int64_t port = std::atoll(argv[1]);
  std::string credentials = argc == 4 ? std::string(argv[2]) + ":" + argv[3] : "";

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [ctx, cancel] = orvo::common::WithCancel(orvo::common::Context::Background());
  std::jthread signals([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });

  webdav::Handler handler{std::make_shared<orvo::tests::dav::MemTree>()};
  auto router = [&](const orvo::common::Context& rctx, orvo::engines::Request& req,
                    orvo::engines::Response& res) {
    if (!credentials.empty()) {
      std::string_view auth = req[http::field::authorization];
      std::string given;
      bool ok = auth.starts_with("Basic ") &&
                !orvo::common::util::Base64Decode(auth.substr(6), given) && given == credentials;
      if (!ok) {
        res.result(401);
        res.set(http::field::www_authenticate, "Basic realm=\"dav test\"");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "401 Unauthorized\n";
        return;
      }
    }
    handler.ServeHTTP(rctx, req, res);
  };
  // The listener reports its end; before a stop was asked for, that means it
  // did not start (its port was taken meanwhile). The process must end then:
  // it would otherwise wait for a signal, keeping the pipes of whoever
  // started it open.
  auto ended = [&ctx, port] {
    if (ctx.Err()) return;
    std::fprintf(stderr, "dav_test_server: no listener on port %lld\n",
                 static_cast<long long>(port));
    std::_Exit(1);
  };
  orvo::engines::StartServer(ctx, port, std::nullopt, router, ended,
                             webdav::MaxRequestBodyBytes);
  return 0;
}
