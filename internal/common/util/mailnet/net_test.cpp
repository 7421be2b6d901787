/*
 * Tests page tokens on their own and DNS lookups against a small Python server that is started
 * anew for each fixture test. The fixture reads the server's port, points the process-wide
 * resolver settings at it and restores settings and zones at the end, so tests can change the
 * zones freely. Listed turns the results into pairs that compare in one step, order included.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/dnsbl.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/common/util/mailnet/resolver.h"
#include "tests/testsupport/python.h"

namespace orvo::common::util::mailnet {
namespace {

namespace trace = common::trace;

TEST(SharedPageToken, CarriesTheDomain) {
  auto a = NewSharedPageToken("example.org");
  auto b = NewSharedPageToken("example.org");
  // The domain is the same, so the difference comes from the random part.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/"), std::string::npos) << a;
  EXPECT_EQ(GetDomainFromSharedPageToken(a), "example.org");
  // The domain sits in the first groups of four: a damaged end keeps it.
  std::string damaged = a.substr(0, 32) + "!!!!" + a.substr(36);
  // The 32 intact characters decode to 24 bytes. The first UUID group (8), a semicolon,
  // example.org (11) and the closing semicolon need 21 of them.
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
from dnslib import RR, QTYPE, A, TXT, MX, RCODE
from dnslib.server import DNSServer, BaseResolver, DNSLogger

RECORDS = {
    ("2.0.0.127.listed.test", "A"): [A("127.0.0.2")],
    ("2.0.0.127.listed.test", "TXT"): [TXT("Listed for testing")],
    ("3.0.0.127.listed.test", "A"): [A("127.0.0.2")],
    ("2.0.0.127.other.test", "A"): [A("127.0.0.4")],
    ("2.0.0.127.other.test", "TXT"): [TXT(["first ", "second"]), TXT("later")],
    ("mail.host.test", "A"): [A("127.0.0.5"), A("127.0.0.2")],
    ("three.mx.test", "MX"): [MX("c.mail.test.", 20), MX("a.mail.test.", 10),
                              MX("b.mail.test.", 10)],
    ("null.mx.test", "MX"): [MX(".", 0)],
    ("amx.mx.test", "A"): [A("127.0.0.7")],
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
    // The server listens on a port the system picks and prints it after starting its thread, so
    // once this line is read it can be queried.
    port_ = server_.ReadLine();
    ASSERT_FALSE(port_.empty()) << "the DNS server did not start";
    // One second and one attempt let a query to slow.test give up well before the server's 4
    // second sleep ends.
    SetDNSResolver({{"127.0.0.1:" + port_}, 1, 1});
  }
  void TearDown() override {
    // Empty settings leave the system's own name servers in force for later Resolver objects.
    SetDNSResolver({});
    SetRblLists(saved_);
  }

  testsupport::PythonProcess server_{kDnsServer};
  std::string port_;
  // Read when the fixture is constructed, before a test sets its own zones, so that TearDown can
  // put them back.
  std::vector<std::string> saved_ = RblLists();
};

using Items = std::vector<std::pair<std::string, std::string>>;

Items Listed(std::string_view host) {
  Items out;
  for (const auto& i : GetListedAt(host)) out.emplace_back(i.ListedAt, i.Reason);
  return out;
}

TEST_F(DNSBL, ListedAndNotListed) {
  // The zone missing.test has no records; it yields no item and does not keep the zone after it
  // from being asked.
  SetRblLists({"listed.test", "missing.test", "other.test"});
  EXPECT_EQ(Listed("127.0.0.2"),
            (Items{{"listed.test", "Listed for testing"}, {"other.test", "first second"}}));
  // An A record alone makes a listing; without a TXT record the reason stays empty.
  EXPECT_EQ(Listed("127.0.0.3"), (Items{{"listed.test", ""}}));
  EXPECT_EQ(Listed("127.0.0.9"), Items{});
  // A host name is looked up first; any of its addresses may be listed.
  EXPECT_EQ(Listed("mail.host.test"),
            (Items{{"listed.test", "Listed for testing"}, {"other.test", "first second"}}));
  EXPECT_EQ(Listed("unknown.host.test"), Items{});
  EXPECT_EQ(Listed("::1"), Items{});
}

TEST_F(DNSBL, MXRecords) {
  auto ctx = Context::Background();
  auto three = LookupMX(ctx, "three.mx.test");
  ASSERT_TRUE(three) << three.error().Text();
  std::vector<std::pair<std::string, int>> got;
  for (const auto& mx : *three) got.emplace_back(mx.Host, mx.Pref);
  // LookupMX keeps the order of the answer and does not sort by preference, so the test sorts
  // before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"a.mail.test", 10}, {"b.mail.test", 10}, {"c.mail.test", 20}}));
  auto null = LookupMX(ctx, "null.mx.test");
  ASSERT_TRUE(null);
  ASSERT_EQ(null->size(), 1u);
  // A lone root name comes back as a dot, not as an empty host.
  EXPECT_EQ(null->front().Host, ".");
  // A domain with only an address, and one that does not exist: no MX.
  for (const char* name : {"amx.mx.test", "nothing.mx.test"}) {
    // Both give success with an empty list: having no MX is an answer, not a failure.
    auto none = LookupMX(ctx, name);
    ASSERT_TRUE(none) << name;
    EXPECT_TRUE(none->empty()) << name;
  }
  // The end of the context ends the wait for a server that does not answer.
  auto [dctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(200));
  // The 200 ms are rounded up to a resolver timeout of 1 second, so the call outlasts the deadline
  // but not the server's sleep. The check after the query then reports the deadline instead of an
  // empty list.
  auto slow = LookupMX(dctx, "x.slow.test");
  // Comes after the lookup, so the error seen stems from the deadline and not from this call.
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(trace::Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();

  // Address literals come back as they are, for IPv4 and IPv6 alike.
  auto ips = LookupIP(ctx, "127.0.0.9");
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, std::vector<std::string>{"127.0.0.9"});
  auto v6 = LookupIP(ctx, "::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
}

TEST_F(DNSBL, ZoneThatTimesOutListsNothing) {
  // The slow zone stands first to show that a time-out moves on to the next one.
  SetRblLists({"slow.test", "listed.test"});
  EXPECT_EQ(Listed("127.0.0.2"), (Items{{"listed.test", "Listed for testing"}}));
}

}  // namespace
}  // namespace orvo::common::util::mailnet
