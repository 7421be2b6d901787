// Migration sources whose steps pass through a text template before the
// runner sees them, so that one set of migration files serves every mailbox:
// {{.prefix}} in a step becomes the mailbox's table prefix.
//
//   auto src = migratetemplate::Wrap(inner, migratetemplate::WithVars({{"prefix", p}}));
//   migrate::Migrator(src, pool, {.Table = p + "_schema_migrations"}).Up(ctx);
//
// The template knows {{.name}} (and {{/* comments */}}, and the "{{- " and
// " -}}" trim marks); it has no functions. A variable the caller did not give
// is written as "<no value>", and the statement then fails in the database.
// Values are written without SQL quoting, so each one that a step uses must
// be a safe identifier fragment (letters, digits, underscores; at most 63):
// any other value fails the step before it reaches the database.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/dbi/migrate/migrate.h"

namespace orvo::common::migratetemplate {

namespace migrate = orvo::common::dbi::migrate;

// The template variables.
using M = std::map<std::string, std::string>;

class TemplatedSource;
using Option = std::function<void(TemplatedSource&)>;

// Copies every entry into the source's variables; a later option replaces
// an entry of the same name.
Option WithVars(M vars);

class TemplatedSource : public migrate::Source {
 public:
  explicit TemplatedSource(std::shared_ptr<migrate::Source> inner) : inner_(std::move(inner)) {}

  orvo::Result<std::shared_ptr<migrate::Source>> Open(std::string_view address) override;
  orvo::Error Close() override { return inner_->Close(); }
  orvo::Result<std::uint64_t> First() override { return inner_->First(); }
  orvo::Result<std::uint64_t> Prev(std::uint64_t v) override { return inner_->Prev(v); }
  orvo::Result<std::uint64_t> Next(std::uint64_t v) override { return inner_->Next(v); }
  orvo::Error ReadUp(std::uint64_t v, migrate::Step& out) override;
  orvo::Error ReadDown(std::uint64_t v, migrate::Step& out) override;

  M& Vars() { return vars_; }
  const M& Vars() const { return vars_; }

 private:
  orvo::Error Expanded(orvo::Error readErr, migrate::Step& out) const;

  std::shared_ptr<migrate::Source> inner_;
  M vars_;
};

std::shared_ptr<migrate::Source> WrapList(std::shared_ptr<migrate::Source> inner,
                                          const std::vector<Option>& options);
template <class... O>
std::shared_ptr<migrate::Source> Wrap(std::shared_ptr<migrate::Source> inner, O&&... options) {
  return WrapList(std::move(inner), std::vector<Option>{Option(std::forward<O>(options))...});
}

// The template step on its own: text with its placeholders filled.
orvo::Result<std::string> Expand(std::string_view text, const M& vars);

}  // namespace orvo::common::migratetemplate
