// http: one HTTP exchange of a booking script, answered as [status, body,
// error text].
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/littlelang/host_functions.h"
#include "internal/common/littlelang/littlelang.h"

namespace orvo::common::littlelang {

namespace ip = interpreter;

namespace {

std::mutex gPolicyMu;
AddressPolicy gPolicy;

// Returns a copy made under the lock, so the policy itself runs unlocked and an exchange keeps the
// same one from start to end.
AddressPolicy policy() {
  std::lock_guard l(gPolicyMu);
  return gPolicy ? gPolicy : AddressPolicy(DefaultAddressPolicy);
}

bool refusedV4(uint32_t a) {
  return (a >> 24) == 127 ||          // loopback
         (a >> 16) == 0xA9FE ||       // link-local 169.254/16
         a == 0 || (a >> 24) == 0 ||  // unspecified, "this network"
         (a >> 28) == 0xE;            // multicast 224/4
}

// A token of the request line (RFC 9110): what a method may consist of.
bool isToken(std::string_view s) {
  // std::all_of is true for an empty range, so the empty string must be turned down separately.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view k) {
  std::string out(k);
  // A letter is raised at the start and after a hyphen and lowered elsewhere, so "x-API-key"
  // becomes "X-Api-Key". Only ASCII letters change.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// State of one request, which the curl callbacks reach through a void pointer. It lives on the
// stack of HTTP and must outlast the transfer there.
struct Exchange {
  AddressPolicy policy;
  std::string refused;  // the destination refused by the policy, if any
  std::string body;
  bool tooLarge = false;
  common::Context ctx;
};

// curl calls this with a resolved address before connecting, for redirect targets too, so the
// policy judges the real destination and not the host name in the URL.
curl_socket_t openSocket(void* p, curlsocktype, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(p);
  if (!x->policy(&a->addr, a->addrlen)) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (a->family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
    else if (a->family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    // HTTP builds its message from this text; curl's own error would only speak of a failed
    // connection.
    x->refused = buf;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t writeBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  // The limit is tested before appending, so the body never grows past kHTTPMaxBody; exactly that
  // many bytes still pass.
  if (static_cast<int64_t>(x->body.size() + len) > kHTTPMaxBody) {
    x->tooLarge = true;
    // Accepting fewer bytes than offered makes curl stop with a write error, and tooLarge tells
    // HTTP the cause.
    return 0;
  }
  x->body.append(data, len);
  return len;
}

// curl calls this repeatedly during a transfer, and a nonzero answer aborts it. A context that is
// done thus ends the request before its timeout.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->ctx.Done() ? 1 : 0;
}

// curl's global setup is not guaranteed to be thread-safe, so it runs once, however many threads
// arrive here.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

orvo::Result<Value> result(ip::Interpreter& in, ip::Position pos, int64_t status, std::string body,
                           std::string err) {
  // The body length is charged to the run first; if that is refused, the script gets an error
  // instead of the list.
  if (auto e = in.Charge(static_cast<int64_t>(body.size()), pos)) return orvo::Fail(e);
  auto l = in.NewList({Value(status), Value(std::move(body)), Value(std::move(err))}, pos);
  if (!l) return orvo::Fail(l.error());
  return Value(*l);
}

}  // namespace

// True means the connection may be made. The length is checked before each cast, and a short
// address or another family is refused.
bool DefaultAddressPolicy(const sockaddr* addr, socklen_t len) {
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return !refusedV4(a);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      return !refusedV4(ntohl(v4));
    }
    return !(IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
             IN6_IS_ADDR_MULTICAST(&a));
  }
  return false;
}

// Affects exchanges started afterwards, as a running one holds its own copy. An empty policy
// brings back the default.
void SetAddressPolicyForTest(AddressPolicy p) {
  std::lock_guard l(gPolicyMu);
  gPolicy = std::move(p);
}

orvo::Result<Value> HTTP(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  if (auto e = ip::EnsureNumArgs(pos, "http", args, 5)) return orvo::Fail(e);
  auto* method = std::get_if<std::string>(&args[0]);
  if (!method) return orvo::Fail(ip::TypeError(pos, "method must be a str"));
  auto* url = std::get_if<std::string>(&args[1]);
  if (!url) return orvo::Fail(ip::TypeError(pos, "url must be a str"));
  const std::string* body = std::get_if<std::string>(&args[3]);
  if (!body && !std::holds_alternative<ip::Nil>(args[3]))
    return orvo::Fail(ip::TypeError(pos, "body must be a str or nil"));
  auto* timeout = std::get_if<int64_t>(&args[4]);
  if (!timeout) return orvo::Fail(ip::TypeError(pos, "timeout must be a int"));

  // Building the request: a method that is no token or a URL that does not
  // parse fails here, before the headers are looked at.
  std::string m = method->empty() ? "GET" : *method;
  if (!isToken(m)) return result(in, pos, 0, "", fmt::format("invalid method {}", m));
  globalInit();
  CURLU* u = curl_url();
  // The flag lets unknown schemes through the parser; the protocol list set below then makes the
  // transfer fail for anything but http and https.
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url->c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK)
    return result(in, pos, 0, "", fmt::format("parse {}: {}", *url, curl_url_strerror(uc)));

  std::vector<std::string> headers;
  if (auto* hm = std::get_if<ip::MapPtr>(&args[2])) {
    for (const auto& [k, v] : (*hm)->Items) {
      auto* s = std::get_if<std::string>(&v);
      if (!s) return orvo::Fail(ip::TypeError(pos, "headers value must be a string"));
      // A line break would start another header line, and a colon in the name would move the point
      // where the name ends.
      if (s->find_first_of("\r\n") != std::string::npos ||
          k.find_first_of("\r\n:") != std::string::npos)
        return result(in, pos, 0, "", fmt::format("invalid header field {}", k));
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      headers.push_back((lk == "host" ? std::string("Host") : canonicalHeaderKey(k)) + ": " + *s);
    }
  } else if (!std::holds_alternative<ip::Nil>(args[2])) {
    return orvo::Fail(ip::TypeError(pos, "headers must be a map"));
  }

  Exchange x{policy(), {}, {}, false, in.GetCtx()};
  CURL* c = curl_easy_init();
  if (!c) return result(in, pos, 0, "", "out of memory");
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // An empty Expect keeps curl from waiting for "100 Continue" on bodies.
  hl = curl_slist_append(hl, "Expect:");

  // Zero or less selects the default, and larger values are capped. The minimum is taken in int64,
  // before the value is narrowed to long.
  long secs = *timeout <= 0 ? kHTTPDefaultTimeoutSec
                            : static_cast<long>(std::min<int64_t>(*timeout, kHTTPMaxTimeoutSec));
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string also switches off proxies named in the environment. Through a proxy,
  // openSocket would see the proxy's address and not the destination's.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kHTTPMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, secs);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // curl calls the progress function only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  if (body) {
    // The size is given because a body may contain zero bytes. curl does not copy the data, so the
    // argument must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    // Without any fields set, curl would send a GET here, so an empty body is given to make it a
    // POST.
    if (!body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  } else if (m != "GET" || body) {
    // Setting a body switches curl to POST, so this replaces just the method word. A GET without a
    // body is curl's default and needs nothing.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // curl keeps only a pointer to the header list, so the list is freed after the handle.
  curl_slist_free_all(hl);

  if (rc == CURLE_OK) return result(in, pos, status, std::move(x.body), "");
  std::string err;
  // The known causes are tested first, because curl's own code for them would not name the refused
  // address or the size limit.
  if (!x.refused.empty())
    err = fmt::format("{} {}: destination {} is not allowed", m, *url, x.refused);
  else if (x.tooLarge)
    err = fmt::format("{} {}: response body larger than {} bytes", m, *url, kHTTPMaxBody);
  else if (rc == CURLE_ABORTED_BY_CALLBACK)
    err = fmt::format("{} {}: {}", m, *url, x.ctx.Err() ? x.ctx.Err().Text() : "aborted");
  else
    err = fmt::format("{} {}: {}", m, *url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // A failure before any response gives status 0; one while reading the body
  // keeps the status that came.
  return result(in, pos, status, "", std::move(err));
}

}  // namespace orvo::common::littlelang
