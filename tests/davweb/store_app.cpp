// The server with the DAV web engine in its passes over the calendar store of
// the domains' mail storage, for the tests of invitations and answers by mail
// with real mail clients.
#include <memory>

#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/web.h"
#include "internal/start.h"

int main() {
  return orvo::Main("", [] {
    auto list = orvo::PassEngines();
    list.push_back(std::make_shared<orvo::engines::web::Engine>(
        orvo::engines::web::Stores{std::make_shared<orvo::engines::web::dav::caldav::Backend>()}));
    return list;
  });
}
