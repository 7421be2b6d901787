/*
 * Converts domains label by label between Unicode and "xn--" form, with Punycode written out as
 * encoder and decoder. The address functions cut out the domain, run it through both directions in
 * turn and put the local part back. Encoder and decoder must agree on the digit thresholds and on
 * when the bias is adapted, since neither is written into the text; both therefore share Threshold
 * and Adapt. Overflow is checked before the arithmetic that could wrap, and is returned as an
 * error.
 */
#include "internal/common/util/idna.h"

#include <limits>
#include <vector>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::common::util {

namespace {

namespace trace = orvo::common::trace;

constexpr std::string_view kAcePrefix = "xn--";

// RFC 3492 parameters.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700,
                        kInitialBias = 72, kInitialN = 128;

orvo::Error InvalidLabel(std::string_view label) {
  return NewError("idna: invalid label " + GoQuote(label));
}

// Computes the bias for the next number from the size of the last one, so that numbers of similar
// size take few digits. The first delta is usually much larger than the later ones and is damped
// by 700 instead of 2.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Values 0 to 25 become 'a' to 'z', and 26 to 35 become '0' to '9'. DecodeDigit also takes
// capitals.
char EncodeDigit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

int DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

// This is k - bias held between 1 and 26. Comparing before subtracting avoids unsigned wrap-around
// when bias is larger than k.
std::uint32_t Threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    // The loop ends only because each decoded rune takes at least one byte off the text.
    auto r = DecodeRune(s);
    out += r.r;
    s.remove_prefix(r.width);
  }
  return out;
}

// Applies fn to every label between dots; a failing label is kept as it was
// and the first failure is reported.
template <class Fn>
orvo::Result<std::string> MapLabels(std::string_view domain, Fn fn) {
  std::string out;
  orvo::Error first;
  for (;;) {
    auto dot = domain.find('.');
    auto label = domain.substr(0, dot);
    auto mapped = fn(label);
    if (mapped) {
      out += *mapped;
    } else {
      if (!first) first = mapped.error();
      out += label;
    }
    // Checked after the label is written, so an empty last label counts too and "a." keeps its
    // final dot.
    if (dot == std::string_view::npos) break;
    out += '.';
    domain.remove_prefix(dot + 1);
  }
  // The joined text is returned only when every label succeeded; otherwise the caller gets the
  // first error alone.
  if (first) return Fail(first);
  return out;
}

// What the address functions convert: the text between the first "<" and
// the first ">" when they come in that order and "<" is not last.
std::string_view AddressPart(std::string_view s) {
  auto lt = s.find('<');
  auto gt = s.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt && lt != s.size() - 1)
    return s.substr(lt + 1, gt - lt - 1);
  return s;
}

// Applies first and then second to the domain, so input in either form, or with both mixed across
// labels, ends in the form that second produces.
template <class First, class Second>
orvo::Result<std::string> ConvertAddressDomain(std::string_view address, First first,
                                               Second second) {
  std::string_view addr = AddressPart(address);
  auto at = addr.find('@');
  std::string_view local = addr.substr(0, at);
  std::string_view domain;
  if (at != std::string_view::npos) {
    domain = addr.substr(at + 1);
    // The domain ends at a second "@": "a@b@c" gives the local part "a" and the domain "b".
    domain = domain.substr(0, domain.find('@'));
  }
  if (at == std::string_view::npos || TrimSpace(domain).empty())
    return Fail(trace::Errorf("invalid email address: {}", addr));
  auto a = first(domain);
  if (!a) return trace::Failure(a);
  auto b = second(*a);
  if (!b) return trace::Failure(b);
  return std::string(local) + "@" + *b;
}

}  // namespace

// Writes the ASCII characters, a dash if there were any, and then one variable-length number for
// each other character. For "bücher" the number is 745, written as "kva", which gives "bcher-kva".
orvo::Result<std::string> PunycodeEncode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const std::uint32_t total = static_cast<std::uint32_t>(label.size());
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  while (handled < total) {
    // Finds the smallest character not yet written; characters go in by code point, not by
    // position.
    std::uint32_t m = kMax;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    if ((m - n) > (kMax - delta) / (handled + 1))
      return Fail(NewError("idna: overflow in punycode encoding"));
    // delta counts the skipped pairs of code point and insert position. Each code point passed
    // over has handled + 1 positions: for "bücher" that is (252 - 128) * 6 = 744.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // Each smaller character to the left is one more position passed; the "b" in "bücher" raises
      // 744 to 745.
      if (c < n && ++delta == 0) return Fail(NewError("idna: overflow in punycode encoding"));
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = Threshold(k, bias);
        // A digit below its threshold ends the number, so no separator is needed between numbers.
        if (q < t) break;
        out += EncodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += EncodeDigit(q);
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // Steps past the last position for n, to the first one for n + 1.
    ++delta;
    ++n;
  }
  return out;
}

// Reverses PunycodeEncode: each number says which character to insert and where. In "bcher-kva"
// the number 745 over 6 positions gives 124, remainder 1: character 128 + 124 = 252, "ü", at index
// 1.
orvo::Result<std::u32string> PunycodeDecode(std::string_view encoded) {
  std::u32string out;
  std::size_t pos = 0;
  // The last dash is the separator, because the ASCII part may contain dashes itself.
  if (auto dash = encoded.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(encoded[i]) >= 0x80) return Fail(InvalidLabel(encoded));
      out += static_cast<char32_t>(encoded[i]);
    }
    pos = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  while (pos < encoded.size()) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // The text ended inside a number, whose last digit must be below the threshold.
      if (pos >= encoded.size()) return Fail(InvalidLabel(encoded));
      int digit = DecodeDigit(encoded[pos++]);
      if (digit < 0) return Fail(InvalidLabel(encoded));
      auto d = static_cast<std::uint32_t>(digit);
      if (d > (kMax - i) / w) return Fail(InvalidLabel(encoded));
      i += d * w;
      std::uint32_t t = Threshold(k, bias);
      if (d < t) break;
      if (w > kMax / (kBase - t)) return Fail(InvalidLabel(encoded));
      w *= kBase - t;
    }
    auto len = static_cast<std::uint32_t>(out.size()) + 1;
    // i is at least 1 after each insertion, so oldi is 0 only for the first number, matching the
    // encoder's handled == basic.
    bias = Adapt(i - oldi, len, oldi == 0);
    if (i / len > kMax - n) return Fail(InvalidLabel(encoded));
    n += i / len;
    i %= len;
    // Surrogates and values above 0x10FFFF are not Unicode characters and cannot be written as
    // UTF-8.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return Fail(InvalidLabel(encoded));
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

orvo::Result<std::string> DomainToASCII(std::string_view domain) {
  return MapLabels(domain, [](std::string_view label) -> orvo::Result<std::string> {
    // ASCII labels pass unchanged, including those that already begin with "xn--", so nothing is
    // encoded twice.
    if (IsASCII(label)) return std::string(label);
    auto enc = PunycodeEncode(ToRunes(label));
    if (!enc) return Fail(enc.error());
    return std::string(kAcePrefix) + *enc;
  });
}

orvo::Result<std::string> DomainToUnicode(std::string_view domain) {
  return MapLabels(domain, [](std::string_view label) -> orvo::Result<std::string> {
    // The comparison is case-sensitive: a label beginning with "XN--" is passed on as it is.
    if (!label.starts_with(kAcePrefix)) return std::string(label);
    auto dec = PunycodeDecode(label.substr(kAcePrefix.size()));
    // Replaces the decoder's error, so that the message shows the label with its prefix.
    if (!dec) return Fail(InvalidLabel(label));
    std::string out;
    for (char32_t r : *dec) AppendRune(out, r);
    return out;
  });
}

// Decoding first also checks labels that are already encoded. One that decodes to plain ASCII
// loses its prefix: "xn--abc-" becomes "abc".
orvo::Result<std::string> IdnaDomainToPunycode(std::string_view domain) {
  auto u = DomainToUnicode(domain);
  if (!u) return trace::Failure(u);
  auto a = DomainToASCII(*u);
  if (!a) return trace::Failure(a);
  return a;
}

orvo::Result<std::string> IdnaAddressDomainToPunycode(std::string_view address) {
  return ConvertAddressDomain(address, DomainToUnicode, DomainToASCII);
}

// Encoding comes first here, so labels already in Unicode make the round trip and "xn--" labels
// are simply decoded.
orvo::Result<std::string> IdnaAddressDomainToUnicode(std::string_view address) {
  return ConvertAddressDomain(address, DomainToASCII, DomainToUnicode);
}

}  // namespace orvo::common::util
