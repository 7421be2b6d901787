/*
 * Pins down how CheckIPs answers for a list of pool entries: no error for prefixes and plain
 * addresses of either IP version, otherwise a text giving the position of the first entry that is
 * neither.
 */
#include "internal/engines/ui/handlers/admin/domains/cidr_access/pools/pools.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools {
namespace {

TEST(CIDRPools, TheFirstUnreadableEntryByItsLine) {
  struct Case {
    std::vector<std::string> ips;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{"10.0.0.0/8", "192.168.1.7", "2001:db8::1", "2001:db8::/32"}, ""},
      {{"10.0.0.0/8", "10.0.0.1", "10.0.0.300"}, "Bad CIDR format at line 3"},
      {{"10.0.0.0/33"}, "Bad CIDR format at line 1"},
      {{"10.0.0.1", "", "x"}, "Bad CIDR format at line 2"},
      {{"10.0.0.1", "host.example.test"}, "Bad CIDR format at line 2"},
  };
  for (const auto& tc : cases) {
    auto err = CheckIPs(tc.ips);
    EXPECT_EQ(err ? common::trace::UnTrace(err).Text() : "", tc.error) << tc.ips.size();
  }
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools
