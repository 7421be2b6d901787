// The server with the DAV web engine over a calendar store in memory instead
// of the domains' storage (one "Personal" calendar per user, made when first
// asked for), for the tests with curl and python3-caldav that look at the
// router and the protocol rather than at the store. The store lives as long
// as the process, so what a client stored outlasts a pass.
#include <memory>

#include "internal/engines/web/web.h"
#include "internal/start.h"
#include "tests/testsupport/memcaldav/memcaldav.h"

int main() {
  auto store = std::make_shared<orvo::testsupport::memcaldav::MemCalDAV>();
  store->MakeDefaultCalendars();
  return orvo::Main("", [store] {
    auto list = orvo::PassEngines();
    for (auto& e : list)
      if (std::dynamic_pointer_cast<orvo::engines::web::Engine>(e))
        e = std::make_shared<orvo::engines::web::Engine>(orvo::engines::web::Stores{store});
    return list;
  });
}
