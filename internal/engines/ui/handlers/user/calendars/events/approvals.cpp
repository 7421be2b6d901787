#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"

#include <mutex>
#include <shared_mutex>

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace {
std::shared_mutex checkMx;
ApprovalCheck approvalCheck;
}  // namespace

void SetApprovalCheck(ApprovalCheck check) {
  std::unique_lock lk(checkMx);
  approvalCheck = std::move(check);
}

void CheckApprovalEvents(const common::Context& ctx) {
  ApprovalCheck check;
  {
    std::shared_lock lk(checkMx);
    check = approvalCheck;
  }
  if (check) check(ctx);
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
