// The administrator's pages for the user-directory providers of one mail
// domain: add a provider of a plugin kind, remove one, and the look-up of a
// provider of the domain by source ID that the settings, users, groups and
// redirects pages share.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/router/router.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb {

using router::Ctx;

struct addProvider {
  std::string Name;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(addProvider, (), (Name, Type))

// POST /domains/:domain/userdb/add
orvo::Error Add(Ctx& c);
// DELETE /domains/:domain/userdb/:sid
orvo::Error Delete(Ctx& c);

// "Unknown provider"
extern const orvo::Error ErrUnknownProvider;

// The provider sid of the domain as the facet F; ErrUnknownProvider when the
// domain has no such provider or its providers cannot be looked up.
template <class F>
orvo::Result<std::shared_ptr<F>> FindProvider(const std::string& domain, const std::string& sid) {
  auto providers = plugins::userdb::GetPlugins<F>(domain);
  if (!providers) return common::trace::Failure(common::trace::Trace(ErrUnknownProvider));
  auto it = providers->find(sid);
  if (it == providers->end())
    return common::trace::Failure(common::trace::Trace(ErrUnknownProvider));
  return it->second;
}

// A provider's list as JSON: a list of records of type T (held by shared
// pointers or by value), null for an empty value.
template <class T>
orvo::Result<boost::json::value> ListToJson(const std::any& list) {
  if (!list.has_value()) return boost::json::value(nullptr);
  if (auto p = std::any_cast<std::vector<std::shared_ptr<T>>>(&list)) {
    boost::json::array out;
    for (const auto& r : *p) out.push_back(r ? common::jsoncodec::ToValue(*r) : nullptr);
    return boost::json::value(std::move(out));
  }
  if (auto p = std::any_cast<std::vector<T>>(&list)) return common::jsoncodec::ToValue(*p);
  return common::trace::Failure(common::trace::Trace(plugins::userdb::WrongType(list)));
}

// The checks of a posted record before a provider stores it; domain is the
// path's. The record's own address must be of the domain (a user of
// another domain could log in where no provider of that domain knows it);
// other addresses need only be addresses.
orvo::Error CheckRecord(const types::User& u, std::string_view domain);
orvo::Error CheckRecord(const types::Group& g, std::string_view domain);
orvo::Error CheckRecord(const types::Redirect& r, std::string_view domain);

// The list, save and delete pages of users, groups and redirects differ only
// in the record type and the provider's operation they call.
template <class T, class Get>
orvo::Error ServeList(Ctx& c, Get get) {
  auto p = FindProvider<plugins::userdb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  auto list = ((**p).*get)(c.Context(), c.Param("sid"));
  if (!list) return tools::ServeError(c, list.error());
  auto out = ListToJson<T>(list->Items);
  if (!out) return tools::ServeError(c, out.error());
  return tools::ServeData(c, *out);
}

template <class T, class Save>
orvo::Error ServeSave(Ctx& c, Save save) {
  auto rec = std::make_shared<T>();
  if (auto err = router::Bind(c, *rec)) return err;
  auto p = FindProvider<plugins::userdb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = CheckRecord(*rec, c.Param("domain"))) return tools::ServeError(c, err);
  if (auto err = ((**p).*save)(c.Context(), c.Param("sid"), std::any(rec)))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// Body is the request's record; id names its member that holds the
// identifier to delete.
template <class Body, class Remove>
orvo::Error ServeDelete(Ctx& c, Remove remove, std::string Body::*id) {
  Body in;
  if (auto err = router::Bind(c, in)) return err;
  auto p = FindProvider<plugins::userdb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = ((**p).*remove)(c.Context(), c.Param("sid"), in.*id))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb
