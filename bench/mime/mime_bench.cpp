// One pass over a message as the message store and the queue make it: read
// the header, split every multipart level, and write the whole tree again
// part by part. The same bytes go through GMime's parser and writer.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/common/rawmessage/encoding.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/writer.h"
#include "internal/common/util/base64.h"
#include "internal/types/payload.h"

#ifdef ORVO_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace rm = orvo::common::rawmessage;

namespace {

// A fixed seed gives the same bytes on every run, so results stay comparable. Each byte is the low
// eight bits of one generator draw.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Splits base64 into lines of 76 characters, each ended by CRLF; substr shortens the last one, so
// 100 characters become lines of 76 and 24. The final CRLF lets a boundary line follow directly.
// Empty input gives no line at all.
std::string wrap76(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// Ends without the blank line that closes a header, because message() still has to add the
// Content-Type. Lines that begin with a tab or a space continue the field above them, so the
// reader also has folded fields to deal with.
const char* kHeader =
    "Received: from mx.example.org (mx.example.org [192.0.2.10])\r\n"
    "\tby mail.example.net with ESMTPS id 4A2B3C\r\n"
    "\tfor <reader@example.net>; Mon, 07 Oct 2024 10:15:00 +0300\r\n"
    "Received: from client (unknown [198.51.100.7]) by mx.example.org;\r\n"
    " Mon, 07 Oct 2024 10:14:58 +0300\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail;\r\n"
    "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgbG9uZyBlbm91Z2g=\r\n"
    "From: =?utf-8?b?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <ivan@example.org>\r\n"
    "To: Reader <reader@example.net>\r\n"
    "Subject: =?utf-8?b?0KLQtdC80LAg0L/QuNGB0YzQvNCwINGBINC60LjRgNC40LvQu9C40YY=?=\r\n"
    "Date: Mon, 07 Oct 2024 10:15:00 +0300\r\n"
    "Message-ID: <bench@example.org>\r\n"
    "MIME-Version: 1.0\r\n";

// Returns the body of a multipart/alternative: the opening delimiter, both parts and the closing
// delimiter. b is the bare boundary, without the leading dashes, and must equal the one named in
// the enclosing Content-Type.
std::string textParts(const std::string& b) {
  std::string plain, html;
  for (int i = 0; i < 20; i++) {
    plain += "=D0=94=D0=BE=D0=B1=D1=80=D1=8B=D0=B9 =D0=B4=D0=B5=D0=BD=D1=8C, line " +
             std::to_string(i) + " of the text part with quoted-printable.\r\n";
    // The HTML has no line breaks of its own; it is encoded as one string and wrapped afterwards.
    html += "<p>Paragraph " + std::to_string(i) + " of the HTML alternative.</p>";
  }
  return "--" + b +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         plain + "--" + b +
         "\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         wrap76(orvo::common::util::Base64Encode(html)) + "--" + b + "--\r\n";
}

// A message of about `attachments` times `size` bytes of base64 attachments
// beside a text and an HTML alternative.
std::string message(int attachments, size_t size, uint32_t seed) {
  std::string m = kHeader;
  m += "Content-Type: multipart/mixed; boundary=\"outer-boundary-0123456789\"\r\n\r\n"
       "This is a multi-part message in MIME format.\r\n\r\n"
       "--outer-boundary-0123456789\r\n"
       "Content-Type: multipart/alternative; boundary=\"inner-boundary-9876543210\"\r\n\r\n" +
       textParts("inner-boundary-9876543210") + "\r\n";
  // With attachments at 0 the message holds only the nested alternative. Adding i to the seed
  // gives the attachments of one message different contents.
  for (int i = 0; i < attachments; i++) {
    m += "--outer-boundary-0123456789\r\nContent-Type: application/octet-stream; name=\"file" +
         std::to_string(i) + ".bin\"\r\nContent-Disposition: attachment; filename=\"file" +
         std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         wrap76(orvo::common::util::Base64Encode(randomBytes(size, seed + i)));
  }
  return m + "--outer-boundary-0123456789--\r\n";
}

// Walks the tree depth first and writes each part as it is read. An entity with a multipart reader
// is split into parts, and one without is a leaf whose body is copied. The function closes the
// writers it creates but not w, which stays the caller's to close.
orvo::Error rewrite(const rm::RawEntity& e, rm::Writer& w) {
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto p = mr->NextPart();
      // Running out of parts is the normal end of a level, so ErrEOF becomes success and any other
      // error is passed up.
      if (!p) return p.error() == rm::ErrEOF ? orvo::Error() : p.error();
      auto pw = w.CreatePart(p->Header);
      if (!pw) return pw.error();
      // The part's whole subtree is written and its writer closed before the next CreatePart on w,
      // which keeps the output in the order of the input.
      if (orvo::Error err = rewrite(*p, **pw)) return err;
      if (orvo::Error err = (*pw)->Close()) return err;
    }
  }
  return rm::Copy(w, *e.Body);
}

// Both sides write into an output that starts empty and grows as it is
// written, as a writer that does not know the size in advance has to.
size_t ours(const std::string& msg) {
  auto e = rm::Read(rm::StringReader::View(msg));
  // Aborting keeps a message that failed to parse from being counted as a very fast pass.
  if (!e) std::abort();
  auto out = std::make_shared<rm::StringOutput>();
  auto w = rm::CreateWriter(out, e->Header);
  // The order of the tests matters: w is checked before it is used, and Close runs only when the
  // rewrite returned no error.
  if (!w || rewrite(*e, **w) || (*w)->Close()) std::abort();
  return out->str().size();
}

const std::string& big() {
  // Each attachment of 3,900,000 bytes becomes 5,200,000 base64 characters and, with the line
  // ends, 5,336,844 bytes; four of them make about 21.3 million. The static is built once, on the
  // first call, which the benchmarks make before their timed loops.
  static const std::string m = message(4, 3'900'000, 1);  // about 20 MB with base64
  return m;
}

// The realistic corpus written by make_corpus.py at build time.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> ms = [] {
    std::vector<std::string> v;
    std::ifstream in(ORVO_BENCH_CORPUS, std::ios::binary);
    std::string len;
    // The corpus is a run of records, each a decimal length on its own line and then exactly that
    // many bytes. The next length must follow the body directly, since an extra line break would
    // be read as an empty length and make std::stoul throw.
    while (std::getline(in, len)) {
      std::string m(std::stoul(len), '\0');
      in.read(m.data(), static_cast<std::streamsize>(m.size()));
      v.push_back(std::move(m));
    }
    // A file that can't be opened also ends up here, as it yields no records.
    if (v.empty()) std::abort();
    return v;
  }();
  return ms;
}

const std::vector<std::string>& small() {
  static const std::vector<std::string> ms = [] {
    std::vector<std::string> v;
    // Gives 0, 1 or 2 attachments of 300 to 999 bytes. Message 1000, for example, has one
    // attachment of 600 bytes made from seed 1000.
    for (uint32_t i = 0; i < 10000; i++) v.push_back(message(i % 3, 300 + i % 700, i));
    return v;
  }();
  return ms;
}

void BM_Ours_20MB(benchmark::State& state) {
  const std::string& m = big();
  for (auto _ : state) benchmark::DoNotOptimize(ours(m));
  // Throughput is counted on the input size, the same on both sides, so the rates can be compared
  // even if the outputs differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_Ours_20MB)->Unit(benchmark::kMillisecond);

// Our side over a list of messages.
void oursOver(benchmark::State& state, const std::vector<std::string>& ms) {
  size_t bytes = 0;
  for (const auto& m : ms) bytes += m.size();
  for (auto _ : state)
    for (const auto& m : ms) benchmark::DoNotOptimize(ours(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// small() is evaluated before oursOver starts its loop, so building the list is not timed.
void BM_Ours_10000Small(benchmark::State& state) { oursOver(state, small()); }
BENCHMARK(BM_Ours_10000Small)->Unit(benchmark::kMillisecond);

void BM_Ours_Corpus(benchmark::State& state) { oursOver(state, corpus()); }
BENCHMARK(BM_Ours_Corpus)->Unit(benchmark::kMillisecond);

// The queue's road for the same small messages: fill a payload, give its
// bytes back.
void BM_Payload_10000Small(benchmark::State& state) {
  const auto& ms = small();
  for (auto _ : state) {
    for (const auto& m : ms) {
      // A new payload for each message puts its construction and destruction inside the measured
      // time.
      orvo::types::Payload p;
      if (auto err = p.WriteAll(m)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(p.GetFullPayload());
    }
  }
}
BENCHMARK(BM_Payload_10000Small)->Unit(benchmark::kMillisecond);

#ifdef ORVO_BENCH_GMIME
// Parses and writes one message from an array that stays the caller's.
size_t gmime(GByteArray* in) {
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(in);
  // Without this, releasing the stream would free the array too, and the next iteration reads it
  // again.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (!msg) std::abort();
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, out);
  // The length is read while out still exists, because the output array belongs to that stream.
  size_t n = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out))->len;
  g_object_unref(out);
  g_object_unref(msg);
  g_object_unref(parser);
  g_object_unref(stream);
  return n;
}

// Copies the string into an array the caller must release with g_byte_array_unref. GLib keeps the
// length as a guint, so s has to be under 4 GiB.
GByteArray* bytes(const std::string& s) {
  GByteArray* a = g_byte_array_sized_new(static_cast<guint>(s.size()));
  g_byte_array_append(a, reinterpret_cast<const guint8*>(s.data()), static_cast<guint>(s.size()));
  return a;
}

void BM_GMime_20MB(benchmark::State& state) {
  // GMime has to be initialised before its other functions are used.
  g_mime_init();
  GByteArray* in = bytes(big());
  for (auto _ : state) benchmark::DoNotOptimize(gmime(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big().size()));
  g_byte_array_unref(in);
}
BENCHMARK(BM_GMime_20MB)->Unit(benchmark::kMillisecond);

// GMime's side over a list of messages.
void gmimeOver(benchmark::State& state, const std::vector<std::string>& ms) {
  g_mime_init();
  std::vector<GByteArray*> in;
  size_t total = 0;
  for (const auto& m : ms) {
    // The arrays are made before the loop, so copying into them is not timed, and are released
    // only after the last iteration.
    in.push_back(bytes(m));
    total += m.size();
  }
  for (auto _ : state)
    for (GByteArray* a : in) benchmark::DoNotOptimize(gmime(a));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  for (GByteArray* a : in) g_byte_array_unref(a);
}

void BM_GMime_10000Small(benchmark::State& state) { gmimeOver(state, small()); }
BENCHMARK(BM_GMime_10000Small)->Unit(benchmark::kMillisecond);

void BM_GMime_Corpus(benchmark::State& state) { gmimeOver(state, corpus()); }
BENCHMARK(BM_GMime_Corpus)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
