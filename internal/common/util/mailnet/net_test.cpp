#include <gtest/gtest.h>

#include "internal/common/util/mailnet/dnsbl.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/testsupport/python.h"

namespace orvo::common::util::mailnet {
namespace {

TEST(SharedPageToken, CarriesTheDomain) {
  auto a = NewSharedPageToken("example.org");
  auto b = NewSharedPageToken("example.org");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/"), std::string::npos) << a;
  EXPECT_EQ(GetDomainFromSharedPageToken(a), "example.org");
  // The domain sits in the first groups of four: a damaged end keeps it.
  std::string damaged = a.substr(0, 32) + "!!!!" + a.substr(36);
  EXPECT_EQ(GetDomainFromSharedPageToken(damaged), "example.org");
  EXPECT_EQ(GetDomainFromSharedPageToken(""), "");
  EXPECT_EQ(GetDomainFromSharedPageToken("!!!"), "");
  EXPECT_EQ(GetDomainFromSharedPageToken("bm9zZW1p"), "");  // "nosemi"
}

// A DNS server on loopback with block-list zones: "listed.test" and
// "other.test" list 127.0.0.2, "listed.test" also 127.0.0.3 (without a
// reason), "slow.test" never answers in time.
constexpr std::string_view kDnsServer = R"(
import time
from dnslib import RR, QTYPE, A, TXT, RCODE
from dnslib.server import DNSServer, BaseResolver, DNSLogger

RECORDS = {
    ("2.0.0.127.listed.test", "A"): [A("127.0.0.2")],
    ("2.0.0.127.listed.test", "TXT"): [TXT("Listed for testing")],
    ("3.0.0.127.listed.test", "A"): [A("127.0.0.2")],
    ("2.0.0.127.other.test", "A"): [A("127.0.0.4")],
    ("2.0.0.127.other.test", "TXT"): [TXT(["first ", "second"]), TXT("later")],
    ("mail.host.test", "A"): [A("127.0.0.5"), A("127.0.0.2")],
}

class Zones(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        if name.endswith(".slow.test"):
            time.sleep(4)
            return reply
        if not any(k[0] == name for k in RECORDS):
            reply.header.rcode = RCODE.NXDOMAIN
        for r in RECORDS.get((name, qtype), []):
            reply.add_answer(RR(request.q.qname, request.q.qtype, rdata=r, ttl=60))
        return reply

server = DNSServer(Zones(), port=0, address="127.0.0.1", logger=DNSLogger(logf=lambda s: None))
server.start_thread()
print(server.server.server_address[1])
while True:
    time.sleep(60)
)";

class DNSBL : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.ReadLine();
    ASSERT_FALSE(port_.empty()) << "the DNS server did not start";
    SetDNSResolver({{"127.0.0.1:" + port_}, 1, 1});
  }
  void TearDown() override {
    SetDNSResolver({});
    SetRblLists(saved_);
  }

  testsupport::PythonProcess server_{kDnsServer};
  std::string port_;
  std::vector<std::string> saved_ = RblLists();
};

using Items = std::vector<std::pair<std::string, std::string>>;

Items Listed(std::string_view host) {
  Items out;
  for (const auto& i : GetListedAt(host)) out.emplace_back(i.ListedAt, i.Reason);
  return out;
}

TEST_F(DNSBL, ListedAndNotListed) {
  SetRblLists({"listed.test", "missing.test", "other.test"});
  EXPECT_EQ(Listed("127.0.0.2"),
            (Items{{"listed.test", "Listed for testing"}, {"other.test", "first second"}}));
  EXPECT_EQ(Listed("127.0.0.3"), (Items{{"listed.test", ""}}));
  EXPECT_EQ(Listed("127.0.0.9"), Items{});
  // A host name is looked up first; any of its addresses may be listed.
  EXPECT_EQ(Listed("mail.host.test"),
            (Items{{"listed.test", "Listed for testing"}, {"other.test", "first second"}}));
  EXPECT_EQ(Listed("unknown.host.test"), Items{});
  EXPECT_EQ(Listed("::1"), Items{});
}

TEST_F(DNSBL, ZoneThatTimesOutListsNothing) {
  SetRblLists({"slow.test", "listed.test"});
  EXPECT_EQ(Listed("127.0.0.2"), (Items{{"listed.test", "Listed for testing"}}));
}

}  // namespace
}  // namespace orvo::common::util::mailnet
