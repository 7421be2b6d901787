#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/common/util/dnsbl.h"
#include "internal/common/util/formatting.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/pages.h"
#include "internal/testsupport/python.h"

namespace orvo::common::util {
namespace {

TEST(Idna, RawPunycodeBothWays) {
  struct Case {
    std::string_view unicode, ascii;
  } cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},   {"bücher.example", "xn--bcher-kva.example"},
      {"München.DE", "xn--Mnchen-3ya.DE"},  // no case mapping
      {"mail.example.org", "mail.example.org"}, {"例え.テスト.", "xn--r8jz45g.xn--zckzah."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdnaDomainToPunycode(c.unicode).value(), c.ascii) << c.unicode;
    EXPECT_EQ(IdnaDomainToPunycode(c.ascii).value(), c.ascii) << c.ascii;
    EXPECT_EQ(DomainToUnicode(c.ascii).value(), c.unicode) << c.ascii;
  }
  auto bad = IdnaDomainToPunycode("xn--a-ecp.xn--zz!.ru");
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Text(), R"(idna: invalid label "xn--zz!")");
}

TEST(Idna, AddressDomains) {
  struct Case {
    std::string_view in, toUnicode, toASCII;
  } cases[] = {
      {"Ivan <ivan@xn--e1afmkfd.xn--p1ai>", "ivan@пример.рф", "ivan@xn--e1afmkfd.xn--p1ai"},
      {"ivan@пример.рф", "ivan@пример.рф", "ivan@xn--e1afmkfd.xn--p1ai"},
      {"a@b@c", "a@b", "a@b"},
      {"<a@xn--bcher-kva.example", "<a@bücher.example", "<a@xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdnaAddressDomainToUnicode(c.in).value(), c.toUnicode) << c.in;
    EXPECT_EQ(IdnaAddressDomainToPunycode(c.in).value(), c.toASCII) << c.in;
  }
  for (std::string_view bad : {"user@", "user", "user@  ", "Name <user>"}) {
    auto got = IdnaAddressDomainToUnicode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(trace::IsTracedError(got.error()));
    std::string_view addr = bad == "Name <user>" ? "user" : bad;
    EXPECT_EQ(trace::UnTrace(got.error()).Text(), "invalid email address: " + std::string(addr));
    EXPECT_FALSE(IdnaAddressDomainToPunycode(bad)) << bad;
  }
}

TEST(Cidr, Prefixes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7/32"},        {"10.1.2.3/8", "10.1.2.3/8"},
      {"2001:db8::1", "2001:db8::1/128"},       {"2001:db8::/32", "2001:db8::/32"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"}, {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto p = GetCIDRPrefix(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.want);
  }
  for (std::string_view bad :
       {"", "host.example", "1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4/33", "1.2.3.4/",
        "1.2.3.4/08", "1.2.3.4/-1", "::1/129", "fe80::1%eth0", "1.2.3.4/24/1"})
    EXPECT_FALSE(GetCIDRPrefix(bad)) << bad;
  EXPECT_TRUE(trace::IsTracedError(GetCIDRPrefix("nonsense").error()));
  EXPECT_EQ(GetCIDRPrefix("1.2.3.4/33").error().Text(),
            R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)");

  auto net = GetCIDRPrefix("10.20.0.0/14").value();
  EXPECT_TRUE(net.Contains(ParseAddr("10.23.255.1").value()));
  EXPECT_FALSE(net.Contains(ParseAddr("10.24.0.1").value()));
  EXPECT_FALSE(net.Contains(ParseAddr("::ffff:10.20.0.1").value()));
  EXPECT_TRUE(GetCIDRPrefix("0.0.0.0/0").value().Contains(ParseAddr("8.8.8.8").value()));
  auto v6 = GetCIDRPrefix("2001:db8::/33").value();
  EXPECT_TRUE(v6.Contains(ParseAddr("2001:db8:7fff::1").value()));
  EXPECT_FALSE(v6.Contains(ParseAddr("2001:db8:8000::1").value()));
}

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

TEST(Formatting, QuotesZonesAndDays) {
  EXPECT_EQ(EscapeQuotes(R"(say "hi")"), R"(say \"hi\")");
  EXPECT_EQ(EscapeQuotes(R"(kept \" and \\")"), R"(kept \" and \\\")");
  EXPECT_EQ(ConvertIntTzToString(3), "+03");
  EXPECT_EQ(ConvertIntTzToString(-3), "-03");
  EXPECT_EQ(ConvertIntTzToString(-10), "-10");
  EXPECT_EQ(ConvertIntTzToString(12), "+12");
  EXPECT_EQ(ConvertIntTzToString(0), "+00");

  using namespace std::chrono;
  auto t = sys_days{2024y / March / 5} + 1h + 30min;
  EXPECT_EQ(BoD(t), sys_days{2024y / March / 5});
  // At +03:00 01:30 UTC is 04:30 of the same day, at -03:00 22:30 of the day before.
  EXPECT_EQ(BoD(t, hours(3)), sys_days{2024y / March / 5} - hours(3));
  EXPECT_EQ(BoD(t, hours(-3)), sys_days{2024y / March / 4} + hours(3));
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
}  // namespace orvo::common::util
