// The server with one more listener for the approval tests: POST
// /approval/:id on the loopback port named in the file approval-hook.port of
// the working directory opens a new approval cycle of the stored event, as
// the planner's save does once the event is stored: the rows of the earlier
// cycle go, each outside mandatory participant gets a row and a mail. Without
// the file the server is the plain one.
#include <fstream>
#include <memory>

#include "internal/engines/engine.h"
#include "internal/engines/router/router.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/start.h"

namespace {

namespace events = orvo::engines::ui::handlers::user::calendars::events;
namespace ms = orvo::plugins::mailstorage;
using orvo::engines::router::Ctx;

orvo::Error StartCycle(Ctx& c) {
  const std::string domain =
      c.QueryParam("domain").empty() ? "example.org" : c.QueryParam("domain");
  const auto id = orvo::engines::ui::tools::Atoi(c.Param("id")).value_or(0);
  auto fail = [&](const orvo::Error& err) { return c.Blob(500, "text/plain", err.Text()); };
  auto plugin = ms::GetPlugin<ms::Events>(domain);
  if (!plugin) return fail(plugin.error());
  auto ev = (*plugin)->GetEvent(c.Context(), domain, id);
  if (!ev) return fail(ev.error());
  if (!*ev) return c.Blob(404, "text/plain", "no such event");
  if (auto err = (*plugin)->DeleteAllEventsExternalApprovalData(c.Context(), domain, id))
    return fail(err);
  if (auto err = events::createAndSendApprovalData(c.Context(), domain, **ev)) return fail(err);
  return c.Blob(200, "text/plain", "ok");
}

class Hook : public orvo::engines::Engine {
 public:
  orvo::Error Load(const orvo::common::Context& ctx) override {
    std::ifstream f("approval-hook.port");
    std::int64_t port = 0;
    if (!(f >> port) || port <= 0) return {};
    router_ = std::make_unique<orvo::engines::router::Router>();
    router_->Add("POST", "/approval/:id", StartCycle);
    auto handler = router_->Handler();
    tasks_.Go([ctx, handler, port](std::function<void()> done) {
      orvo::engines::StartServer(ctx, port, std::nullopt, handler, std::move(done));
    });
    return {};
  }
  void WaitExit() override { tasks_.WaitExit(); }

 private:
  std::unique_ptr<orvo::engines::router::Router> router_;
  orvo::engines::ActiveTasks tasks_;
};

}  // namespace

int main() {
  return orvo::Main("", [] {
    auto list = orvo::PassEngines();
    list.push_back(std::make_shared<Hook>());
    return list;
  });
}
