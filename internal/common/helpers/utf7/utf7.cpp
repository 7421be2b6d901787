/*
 * Converts between UTF-8 and a modified UTF-7: printable ASCII stands for itself, & is written &-,
 * and the rest travels as base64 of UTF-16BE between & and -. Both Transform methods work
 * piecewise, reporting how much they read and wrote and stopping before a unit that does not fit
 * or is incomplete, so a caller can resume there. The decoder also carries ascii_ between calls to
 * refuse adjacent shift sequences. TransformString drives either one over a whole text.
 */
#include "internal/common/helpers/utf7/utf7.h"

#include <cstring>
#include <vector>

#include "internal/common/util/text.h"

namespace orvo::common::helpers::utf7 {

const orvo::Error ErrInvalidUTF7 = orvo::NewError("utf7: invalid UTF-7");
const orvo::Error ErrShortDst = orvo::NewError("transform: short destination buffer");
const orvo::Error ErrShortSrc = orvo::NewError("transform: short source buffer");

namespace {

// A character's position is its six-bit value; the last one is a comma where ordinary base64 has a
// slash.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool Direct(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The run of non-direct bytes as UTF-16BE in the modified base64, unpadded.
std::string EncodeRun(std::string_view run) {
  std::vector<unsigned char> be;
  auto unit = [&](uint32_t u) {
    be.push_back(static_cast<unsigned char>(u >> 8));
    be.push_back(static_cast<unsigned char>(u & 0xFF));
  };
  while (!run.empty()) {
    util::Rune d = util::DecodeRune(run);
    run.remove_prefix(d.width);
    // A character beyond 16 bits needs a surrogate pair: U+1F600 leaves v = 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (d.r > 0xFFFF) {
      uint32_t v = d.r - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(d.r);
    }
  }
  std::string out = "&";
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : be) {
    // acc is not cleared between bytes: the mask picks the current six bits and older ones shift
    // out at the top.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right: ж, bytes 04 16, becomes BBY.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  return out;
}

// The UTF-8 text of the base64 part of a shift sequence; false when any of
// the rules for a shift sequence is broken.
bool DecodeRun(std::string_view b64, std::string& out) {
  // A lone last character carries six bits, too few for a byte.
  if (b64.size() % 4 == 1) return false;
  std::vector<unsigned char> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  if (bytes.empty() || bytes.size() % 2 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = (char32_t(bytes[i]) << 8) | bytes[i + 1];
    // A low surrogate is valid only behind a high one, where the next branch consumes it.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      char32_t lo = (char32_t(bytes[i + 2]) << 8) | bytes[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low surrogate; the loop's own step passes the high one.
      i += 2;
    } else if (u >= 0x20 && u <= 0x7E) {
      return false;  // must have been written directly
    }
    util::AppendRune(out, u);
  }
  return true;
}

// Writes all of bytes or nothing, and moves o only on success, so after a failure the caller can
// still report o as a valid resume point.
bool Put(std::span<char> dst, size_t& o, std::string_view bytes) {
  if (o + bytes.size() > dst.size()) return false;
  std::memcpy(dst.data() + o, bytes.data(), bytes.size());
  o += bytes.size();
  return true;
}

}  // namespace

TransformResult encoder::Transform(std::span<char> dst, std::string_view src, bool atEOF) {
  size_t i = 0, o = 0;
  while (i < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (Direct(c)) {
      if (!Put(dst, o, c == '&' ? std::string_view("&-") : src.substr(i, 1)))
        return {o, i, ErrShortDst};
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < src.size() && !Direct(static_cast<unsigned char>(src[j]))) j++;
    // One run is one shift sequence, so wait for its end.
    if (j == src.size() && !atEOF) return {o, i, ErrShortSrc};
    if (!Put(dst, o, EncodeRun(src.substr(i, j - i)))) return {o, i, ErrShortDst};
    i = j;
  }
  return {o, i, {}};
}

TransformResult decoder::Transform(std::span<char> dst, std::string_view src, bool atEOF) {
  size_t i = 0, o = 0;
  while (i < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (!Direct(c)) return {o, i, ErrInvalidUTF7};
    if (c != '&') {
      if (!Put(dst, o, src.substr(i, 1))) return {o, i, ErrShortDst};
      ascii_ = true;
      i++;
      continue;
    }
    size_t j = i + 1;
    for (; j < src.size() && src[j] != '-'; j++)
      if (!Direct(static_cast<unsigned char>(src[j]))) return {o, i, ErrInvalidUTF7};
    // Without a closing - the sequence is broken at the end of the input, but may still be
    // completed before that.
    if (j == src.size()) return {o, i, atEOF ? ErrInvalidUTF7 : ErrShortSrc};
    if (j == i + 1) {
      if (!Put(dst, o, "&")) return {o, i, ErrShortDst};
      ascii_ = true;
      i = j + 1;
      continue;
    }
    // ascii_ is false right after a shift sequence; a second one should have been part of the
    // first, so it is refused.
    if (!ascii_) return {o, i, ErrInvalidUTF7};
    std::string text;
    if (!DecodeRun(src.substr(i + 1, j - i - 1), text)) return {o, i, ErrInvalidUTF7};
    if (!Put(dst, o, text)) return {o, i, ErrShortDst};
    // Changed only after the text is written: a retry after ErrShortDst meets the same sequence
    // again and must still find ascii_ true.
    ascii_ = false;
    i = j + 1;
  }
  if (atEOF) ascii_ = true;
  return {o, i, {}};
}

orvo::Result<std::string> TransformString(Transformer& t, std::string_view s) {
  // The added 16 keeps the size above zero even for an empty text, so doubling always gains room.
  std::string out(s.size() * 2 + 16, '\0');
  size_t in = 0, o = 0;
  for (;;) {
    TransformResult r =
        t.Transform(std::span<char>(out.data() + o, out.size() - o), s.substr(in), true);
    // Progress counts even when err is set, so the next round continues behind what is already
    // converted.
    o += r.nDst;
    in += r.nSrc;
    if (r.err == ErrShortDst) {
      out.resize(out.size() * 2);
      continue;
    }
    if (r.err) return orvo::Fail(r.err);
    break;
  }
  out.resize(o);
  return out;
}

}  // namespace orvo::common::helpers::utf7
