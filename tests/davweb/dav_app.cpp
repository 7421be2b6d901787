// The server with the DAV web engine in its passes, over a calendar store in
// memory (one "Personal" calendar per user, made when first asked for), for
// the tests with curl and python3-caldav. The store lives as long as the
// process, so what a client stored outlasts a pass.
#include <memory>

#include "internal/engines/web/web.h"
#include "internal/start.h"
#include "tests/testsupport/memcaldav/memcaldav.h"

int main() {
  auto store = std::make_shared<orvo::testsupport::memcaldav::MemCalDAV>();
  store->MakeDefaultCalendars();
  return orvo::Main("", [store] {
    auto list = orvo::PassEngines();
    list.push_back(std::make_shared<orvo::engines::web::Engine>(orvo::engines::web::Stores{store}));
    return list;
  });
}
