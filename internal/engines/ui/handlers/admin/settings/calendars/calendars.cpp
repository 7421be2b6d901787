/*
 * Shows and saves the calendar settings through one mapping, Each, which Get uses to read them and
 * Update to save them, so a new setting needs a field in calsSettings and a line in Each.
 */
#include "internal/engines/ui/handlers/admin/settings/calendars/calendars.h"

#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/settings_page/settings_page.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/settings_v2/mailutil.h"

namespace orvo::engines::ui::handlers::admin::settings::calendars {

namespace {

// In the order the settings are written.
constexpr auto Each = [](auto& s, auto& p, auto&& f) {
  f(p.ShowFromNWeeks, s.Cals.ShowFromNWeeks, "ShowFromNWeeks");
  f(p.ShowToNWeeks, s.Cals.ShowToNWeeks, "ShowToNWeeks");
  f(p.AllowFreebusy, s.Cals.AllowFreebusy, "AllowFreebusy");
  f(p.SenderLP, s.Cals.SenderLP, "SenderLP");
};

// The week counts; the sender's local part is checked where calendar mail
// is sent.
orvo::Error checkValue(std::string_view key, const std::int64_t* number, const std::string*) {
  // A null number means the value is not a week count, and it passes; 0 weeks is accepted, -1 is
  // not.
  return number ? checks::NotNegative(key, *number) : orvo::Error{};
}

}  // namespace

orvo::Error Get(Ctx& c) {
  auto p = settings_page::Read<calsSettings>(Each);
  // Fills in the page's copy only; the stored setting stays empty.
  if (p.SenderLP.empty()) p.SenderLP = settings_v2::CalendarSenderLP();
  return tools::ServeData(c, p);
}

orvo::Error Update(Ctx& c) {
  if (auto err = settings_page::Save<calsSettings>(c, Each, checkValue))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::settings::calendars
