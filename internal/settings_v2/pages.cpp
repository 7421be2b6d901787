/*
 * Chooses scheme and port by whether the certificate files exist, then formats the URL inside a
 * guard that turns a panic into an error, answered with an empty string.
 */
#include "internal/settings_v2/pages.h"

#include <fmt/format.h>

#include <cstdint>

#include "config/ini.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::settings_v2 {

std::string GetServerHostname(const common::Context&, bool dav) {
  std::string url;
  auto err = common::noerrors::PanicToError([&] {
    const auto s = S.get();
    bool tls = CertKeyExists();
    std::int64_t port = 0;
    if (dav) {
      port = tls ? s->HTTP.SslPort.Get() : s->HTTP.PlainPort.Get();
      // A DAV port of 0, as in a tree without defaults, becomes the number LoadDefaultSettings
      // would write.
      if (port == 0) port = tls ? 8809 : 8808;
    } else {
      port = tls ? config::Ini.WEB.HttpsPort : config::Ini.WEB.HttpPort;
    }
    url = fmt::format("{}://{}:{}", tls ? "https" : "http", s->Srv.ServerName.Get(), port);
  });
  if (err) return {};
  return url;
}

}  // namespace orvo::settings_v2
