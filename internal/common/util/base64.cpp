/*
 * Converts bytes to padded base64 and back, using lookup tables built at compile time. Decoding a
 * whole text is one Feed of the piecewise decoder followed by a check that no group was left open,
 * so both forms accept and refuse the same input. Between calls the decoder holds the bits of an
 * unfinished group, its padding state and a running offset, so error positions count from the
 * first byte ever fed.
 */
#include "internal/common/util/base64.h"

#include <fmt/format.h>

namespace orvo::common::util {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet: a byte that is no letter maps to -1, which leaves 0 free to mean 'A'.
constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStd);
constexpr DecodeTable kURLTable = makeTable(kURL);

orvo::Error corrupt(uint64_t at) {
  return orvo::NewError(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

const char* Base64Letters(Base64Alphabet a) { return a == Base64Alphabet::URL ? kURL : kStd; }

Base64Decoder::Base64Decoder(Base64Alphabet a)
    : table_(a == Base64Alphabet::URL ? kURLTable : kStdTable) {}

orvo::Error Base64Decoder::Feed(std::string_view in, std::string& out) {
  for (unsigned char c : in) {
    uint64_t at = offset_++;
    if (c == '\r' || c == '\n') continue;
    if (done_) return corrupt(at);
    if (c == '=') {
      // One letter carries only 6 bits, less than a byte, so padding needs at least two. After two
      // letters the first '=' only sets halfPad_, and the second closes the group.
      if (n_ < 2) return corrupt(at);
      if (n_ == 2 && !halfPad_) {
        halfPad_ = true;
        continue;
      }
      // "xx==" or "xxx=": the last group.
      flushPartial(out);
      // n_ stays at 2 or 3 here, so Complete relies on done_. From now on only CR and LF are
      // accepted.
      done_ = true;
      continue;
    }
    int8_t v = table_[c];
    if (v < 0 || halfPad_) return corrupt(at);
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes "Man".
    q_ = q_ << 6 | static_cast<uint32_t>(v);
    if (++n_ == 4) {
      char b[3] = {static_cast<char>(q_ >> 16), static_cast<char>(q_ >> 8), static_cast<char>(q_)};
      out.append(b, 3);
      n_ = 0;
      q_ = 0;
    }
  }
  return nullptr;
}

void Base64Decoder::flushPartial(std::string& out) {
  // Moves the bits to where a full group would have them: "TQ" holds 0x4D0, shifted by 12 to
  // 0x4D0000, whose top byte is 'M'.
  uint32_t q = q_ << (6 * (4 - n_));
  out.push_back(static_cast<char>(q >> 16));
  if (n_ == 3) out.push_back(static_cast<char>(q >> 8));
}

std::string Base64Encode(std::string_view in, Base64Alphabet a) {
  const char* al = Base64Letters(a);
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    char g[4] = {al[v >> 18 & 63], al[v >> 12 & 63], al[v >> 6 & 63], al[v & 63]};
    out.append(g, 4);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = at(i) << 16 | (rest > 1 ? at(i + 1) << 8 : 0);
    out.push_back(al[v >> 18 & 63]);
    out.push_back(al[v >> 12 & 63]);
    out.push_back(rest > 1 ? al[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

orvo::Error Base64Decode(std::string_view in, std::string& out, Base64Alphabet a) {
  Base64Decoder dec(a);
  if (orvo::Error e = dec.Feed(in, out)) return e;
  // An open group is reported at the end of the input: "TWE" fails at byte 3.
  if (!dec.Complete()) return corrupt(dec.Offset());
  return nullptr;
}

}  // namespace orvo::common::util
