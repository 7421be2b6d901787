// The desktop-client engine: a liveness and version probe, the desktop
// logins (tokens in the bodies) and a mailbox summary, as JSON envelopes
// under /backend on Zarn.DesktopHttpPort (9090 when 0) and, when the
// certificate and key exist, Zarn.DesktopHttpsPort (9091 when 0). It
// starts nothing without a settings database.
#pragma once

#include <memory>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/engines/engine.h"
#include "internal/engines/router/router.h"
#include "internal/engines/zarn/providers/providers.h"

namespace orvo::engines::zarn::server {

struct PingResponse {
  std::string OrvoVersion;
};
BOOST_DESCRIBE_STRUCT(PingResponse, (), (OrvoVersion))
ORVO_FIELDS(PingResponse, {"OrvoVersion", "orvo_version", ""})

struct TestMailboxInfoResponse {
  std::string Info;
};
BOOST_DESCRIBE_STRUCT(TestMailboxInfoResponse, (), (Info))
ORVO_FIELDS(TestMailboxInfoResponse, {"Info", "info", ""})

struct AuthLoginRequest {
  std::string Username;
  std::string Password;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(AuthLoginRequest, (), (Username, Password, Fingerprint))
ORVO_FIELDS(AuthLoginRequest, {"Username", "username", ""}, {"Password", "password", ""},
            {"Fingerprint", "fingerprint", ""})

struct AuthRefreshRequest {
  std::string RefreshToken;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(AuthRefreshRequest, (), (RefreshToken, Fingerprint))
ORVO_FIELDS(AuthRefreshRequest, {"RefreshToken", "refresh_token", ""},
            {"Fingerprint", "fingerprint", ""})

struct AuthLogoutRequest {
  std::string RefreshToken;
};
BOOST_DESCRIBE_STRUCT(AuthLogoutRequest, (), (RefreshToken))
ORVO_FIELDS(AuthLogoutRequest, {"RefreshToken", "refresh_token", ""})

struct AuthLogoutResponse {
  bool Success = false;
};
BOOST_DESCRIBE_STRUCT(AuthLogoutResponse, (), (Success))
ORVO_FIELDS(AuthLogoutResponse, {"Success", "success", ""})

// The routes of the engine on the router, every request carrying provider.
void RegisterRoutes(router::Router& r, const providers::ProviderPtr& provider);

class Engine : public engines::Engine {
 public:
  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  std::unique_ptr<router::Router> router_;
  ActiveTasks tasks_;
};

}  // namespace orvo::engines::zarn::server
