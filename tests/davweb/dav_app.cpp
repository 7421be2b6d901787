// The server with the DAV web engine over a calendar store in memory instead
// of the domains' storage (one "Personal" calendar per user, made when first
// asked for) and the address books of the storage, for the tests with curl
// and the DAV clients that look at the router and the protocol rather than
// at the calendar store. The store lives as long as the process, so what a
// client stored outlasts a pass.
#include <memory>

#include "internal/engines/web/dav/carddav/backend.h"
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
        e = std::make_shared<orvo::engines::web::Engine>(orvo::engines::web::Stores{
            store, std::make_shared<orvo::engines::web::dav::carddav::Backend>()});
    return list;
  });
}
