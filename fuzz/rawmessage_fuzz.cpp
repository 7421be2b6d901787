// Feeds arbitrary bytes through the MIME layer the way the server meets
// mail: the entity reader and its multipart walk, the text decoders, the
// writer, the payload and the header decoders. Crashes, sanitizer reports
// and broken round trips are findings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/types/payload.h"

namespace rm = orvo::common::rawmessage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void walk(const rm::RawEntity& e) {
  rm::Header h = e.Header;
  for (auto f = h.Fields(); f.Next();) {
    (void)f.Text();
    check(f.Raw().has_value());
    (void)rm::DecodeRFC2047(f.Value());
  }
  (void)h.ContentDisposition();
  if (auto mr = e.MultipartReader()) {
    for (;;) {
      auto part = mr->NextPart();
      if (!part) break;
      walk(*part);
    }
    return;
  }
  if (e.mediaType == "message/rfc822") {
    if (auto inner = rm::Read(e.Body)) walk(*inner);
    return;
  }
  auto cs = e.mediaParams.find("charset");
  rm::TextReader r =
      rm::TextBodyReader(e.Header.Get("Content-Transfer-Encoding"),
                         cs == e.mediaParams.end() ? "us-ascii" : cs->second, e.Body);
  std::string text;
  (void)rm::ReadAll(*r.r, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  if (auto e = rm::Read(std::make_shared<rm::StringReader>(in))) walk(*e);

  // What WriteTo writes reads back with the same fields in the same order
  // (apart from those the writer replaces) under one Mime-Version, and with
  // the same body.
  if (auto e = rm::Read(std::make_shared<rm::StringReader>(in))) {
    rm::StringOutput out;
    if (!e->WriteTo(out)) {
      auto again = rm::Read(std::make_shared<rm::StringReader>(out.str()));
      check(again.has_value());
      check(again->Header.Values("Mime-Version") == std::vector<std::string>{"1.0"});
      bool multipart = !e->Header.ContentType().err && e->mediaType.starts_with("multipart/");
      auto kept = [&](const rm::Header& h) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (size_t i = 0; i < h.Len(); i++) {
          const rm::Field& f = h.At(i);
          if (f.key == "Mime-Version") continue;
          if (multipart && (f.key == "Content-Type" || f.key == "Content-Transfer-Encoding"))
            continue;
          fields.emplace_back(f.key, f.value);
        }
        return fields;
      };
      check(kept(again->Header) == kept(e->Header));
      // The writer makes a new Content-Type for a multipart entity, and cuts
      // its lines at 998 characters: a media type or a parameter name longer
      // than a line cannot be written whole, and the field read back is
      // another one. The body is compared only where the field can be.
      bool writable = e->mediaType.size() <= 900;
      for (const auto& [name, value] : e->mediaParams) writable = writable && name.size() <= 900;
      if (multipart && !writable) return 0;
      auto fresh = rm::Read(std::make_shared<rm::StringReader>(in));
      std::string body, body2;
      (void)rm::ReadAll(*fresh->Body, body);
      auto boundary = e->mediaParams.find("boundary");
      if (multipart && (boundary == e->mediaParams.end() || boundary->second.empty())) {
        // Without a usable boundary the old body becomes the one part under
        // a new boundary.
        auto mr = again->MultipartReader();
        check(mr != nullptr);
        auto part = mr->NextPart();
        check(part.has_value());
        (void)rm::ReadAll(*part->Body, body2);
        check(!mr->NextPart().has_value());
      } else {
        (void)rm::ReadAll(*again->Body, body2);
      }
      check(body == body2);
    }
  }

  orvo::types::Payload p;
  (void)p.WriteAll(in);
  if (auto texts = p.GetDecodedText()) {
    for (auto& t : texts->Texts) t += " changed";
    std::string before = p.GetBody();
    orvo::common::rawmessage::Header h = p.GetHeader();
    if (p.SetEncodedText(texts->Texts, h)) check(p.GetBody() == before);
  }
  (void)p.GetFullPayload();
  return 0;
}
