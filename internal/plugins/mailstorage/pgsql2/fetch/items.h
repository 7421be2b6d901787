// The FETCH item records behind KW.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"

namespace orvo::plugins::mailstorage::pgsql2::fetch {

// Header rows as the header functions give them: (name, raw value).
using Pairs = std::vector<std::pair<std::string, std::string>>;
// The same as views into the row just read.
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The part path for the message object; a number beyond int names no part.
std::vector<int> ToInts(const std::vector<std::int64_t>& path);

class fetchKWUid : public KW {
 public:
  std::string Kw() const override { return "UID"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::uint64_t uidVal = 0;
};

class fetchKWFlags : public KW {
 public:
  explicit fetchKWFlags(std::string p) : prefix(std::move(p)) {}
  std::string Kw() const override { return "FLAGS"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;
  const std::vector<std::string>* ShownFlags() const override { return &flags; }

  std::vector<std::string> flags;
  std::string prefix;

 private:
  // Set when the statement reads the flag row's ids rather than names.
  mutable std::shared_ptr<const FlagNames> names_;
};

class fetchKWInternaldate : public KW {
 public:
  std::string Kw() const override { return "INTERNALDATE"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::int64_t date = 0;
};

class fetchKWRfc822Size : public KW {
 public:
  std::string Kw() const override { return "RFC822.SIZE"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::int64_t size = 0;
};

class fetchKWEnvelope : public KW {
 public:
  explicit fetchKWEnvelope(std::string p) : prefix(std::move(p)) {}
  std::string Kw() const override { return "ENVELOPE"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::string envelope;
  std::string prefix;
};

// BODYSTRUCTURE and BODYSTRUCTURE.PEEK alike.
class fetchKWBodystructure : public KW {
 public:
  fetchKWBodystructure(std::string p, bool peek) : prefix(std::move(p)), peek_(peek) {}
  std::string Kw() const override { return peek_ ? "BODYSTRUCTURE.PEEK" : "BODYSTRUCTURE"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::string bStruct;
  std::string prefix;

 private:
  bool peek_;
};

// Sections: never marking \Seen themselves; the BODY item holding one
// decides.
class fetchKWHeader : public KW {
 public:
  fetchKWHeader(std::vector<std::int64_t> p, std::int64_t start, std::int64_t len, std::string pre)
      : partN(std::move(p)), setStart(start), setLen(len), prefix(std::move(pre)) {}
  std::string Kw() const override { return "HEADER"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;
  // The header block of every row read (empty for none), uncut.
  std::string Block() const;

  std::vector<std::int64_t> partN;
  std::int64_t setStart, setLen;
  Pairs headersVals;
  // Below the top level: the stored message bytes of the row just read.
  std::string_view payload;
  std::string prefix;
};

// HEADER.FIELDS, or HEADER.FIELDS.NOT when inverse.
class fetchKWHeaderFields : public KW {
 public:
  fetchKWHeaderFields(std::vector<std::int64_t> p, std::int64_t start, std::int64_t len,
                      std::vector<std::string> names, std::string pre, bool inverse);
  std::string Kw() const override { return inverse_ ? "HEADER.FIELDS.NOT" : "HEADER.FIELDS"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::vector<std::int64_t> partN;
  std::int64_t setStart, setLen;
  // Upper-cased.
  std::vector<std::string> headers;
  Pairs headersValsFields;
  std::string_view payload;
  std::string prefix;

 private:
  bool inverse_;
  // The row's fields were read as views (views_) into fieldViews_.
  bool views_ = false;
  FieldViews fieldViews_;
  // The reply's text before its literal, made at the first row; the room
  // the rows' header blocks are made in.
  std::string head_, block_, line_;
};

class fetchKWMime : public KW {
 public:
  fetchKWMime(std::vector<std::int64_t> p, std::string pre)
      : partN(std::move(p)), prefix(std::move(pre)) {}
  std::string Kw() const override { return "MIME"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  std::vector<std::int64_t> partN;
  Pairs headersVals;
  std::string_view payload;
  std::string prefix;
};

class fetchKWText : public KW {
 public:
  fetchKWText(std::vector<std::int64_t> p, std::int64_t start, std::int64_t len, std::string pre)
      : partN(std::move(p)), setStart(start), setLen(len), prefix(std::move(pre)) {}
  std::string Kw() const override { return "TEXT"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;
  // The body of the part at the path, uncut; none when the message does not
  // parse or has no such part.
  std::optional<std::string> Content(const Context& ctx) const;

  std::vector<std::int64_t> partN;
  std::int64_t setStart, setLen;
  // The stored message bytes of the row just read (they live in the row).
  std::string_view payload;
  std::string prefix;
};

// BODY in all its forms; BODY.PEEK is the same item with setSeen false.
class fetchKWBody : public KW {
 public:
  std::string Kw() const override { return peek ? "BODY.PEEK" : "BODY"; }
  bool NeedSetSeen() const override;
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;
  // The content of a BODY item without section, uncut; none for the
  // nothing-to-show form.
  std::optional<std::string> Content(const Context& ctx) const;

  bool setSeen = false;
  std::unique_ptr<KW> section;
  std::vector<std::int64_t> partnum;
  bool structure = false;
  std::int64_t setStart = -1, setLen = -1;
  std::string_view payload;
  std::string bStruct;
  std::string prefix;
  bool peek = false;
};

class fetchKWRfc822 : public KW {
 public:
  explicit fetchKWRfc822(std::string p) { body.prefix = std::move(p); }
  std::string Kw() const override { return "RFC822"; }
  bool NeedSetSeen() const override { return true; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  fetchKWBody body;
};

class fetchKWRfc822Header : public KW {
 public:
  explicit fetchKWRfc822Header(std::string p) : header({}, -1, -1, std::move(p)) {}
  std::string Kw() const override { return "RFC822.HEADER"; }
  bool NeedSetSeen() const override { return false; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  fetchKWHeader header;
};

class fetchKWRfc822Text : public KW {
 public:
  explicit fetchKWRfc822Text(std::string p) : text({}, -1, -1, std::move(p)) {}
  std::string Kw() const override { return "RFC822.TEXT"; }
  bool NeedSetSeen() const override { return true; }
  Part QueryPart(Binder& b) const override;
  orvo::Error Variable(const dbtypes::Cell& c) override;
  std::string Result(const Context& ctx) override;

  fetchKWText text;
};

}  // namespace orvo::plugins::mailstorage::pgsql2::fetch
