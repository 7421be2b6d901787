/*
 * Lets an administrator list, save and delete the offices, categories and resources of a domain,
 * and check a script. ServeRows, SaveRow and DeleteWithResources hold the common path, and the
 * handlers pass them a lambda with their own plugin call. A save with Id 0 creates a row, another
 * Id changes one. A resource row and its calendars are kept in step: the calendar is made right
 * after the row, and calendars are deleted before the row that leads to them.
 */
#include "internal/engines/ui/handlers/admin/domains/resources/resources.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/common/littlelang/littlelang.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/sharing/sharing.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::admin::domains::resources {

namespace ms = plugins::mailstorage;
namespace trace = common::trace;
using sharing::Side;

namespace {

std::string Domain(const Ctx& c) { return sharing::Domain<Side::Admin>(c); }

// The path's ":id"; 0 when it does not read as a number.
std::int64_t PathId(const Ctx& c) {
  std::string v = c.Param("id");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // The whole text must be a number that fits: 12x, an empty id and an overflowing one all give 0.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// A value of 0 is turned into no filter, so category=0 does not select on 0.
std::optional<std::int64_t> Filter(const Ctx& c, std::string_view name) {
  std::int64_t n = tools::IntQuery(c, name);
  if (n == 0) return std::nullopt;
  return n;
}

orvo::Result<std::shared_ptr<ms::Events>> PluginOf(const Ctx& c) {
  auto p = ms::GetPlugin<ms::Events>(Domain(c));
  if (!p) return trace::Failure(p);
  return p;
}

template <class T, class List>
orvo::Error ServeRows(Ctx& c, List list) {
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  auto page = list(**p);
  if (!page) return tools::ServeError(c, page.error());
  return sharing::ServeList(c, page->Items, page->Total);
}

// A name that exists already comes back from the unique key as the
// database's "duplicate key" error.
orvo::Error ServeSaveError(Ctx& c, const orvo::Error& err, std::string_view duplicate) {
  // The error is told apart by its text alone, so this rests on the word duplicate staying in the
  // database's message. A match gives status 422 with the family's own wording; other errors go
  // through ServeError.
  if (trace::UnTrace(err).Text().find("duplicate") != std::string::npos)
    return tools::ServeStatus(c, 422, duplicate);
  return tools::ServeError(c, err);
}

// Creates (Id 0) or changes a row of the family; save(plugin, record,
// create) stores it.
template <class T, class Save>
orvo::Error SaveRow(Ctx& c, std::string_view duplicate, Save save) {
  T in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // Overwrites whatever domain the body names; the save callbacks then use this field as the
  // domain to write to.
  in.Domain = Domain(c);
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = save(**p, in, in.Id == 0)) return ServeSaveError(c, err, duplicate);
  return tools::ServeData(c);
}

// A resource's calendars go before its row: a delete that fails half way
// leaves the row, through which a second delete finds the rest.
orvo::Error RemoveResource(const common::Context& ctx, ms::Events& p, const std::string& domain,
                           std::int64_t id) {
  auto cals = ms::GetPlugin<ms::Calendars>(domain);
  if (!cals) return trace::Trace(cals.error());
  if (auto err = sharing::DeleteResourceCalendars(ctx, **cals, domain, id))
    return trace::Trace(err);
  return trace::Trace(p.DeleteResourcesResource(ctx, domain, id));
}

// Deleting an office or a category takes its resources with it (a cascade
// of the tables); their calendars are deleted here first.
template <class Del>
orvo::Error DeleteWithResources(Ctx& c, std::optional<std::int64_t> category,
                                std::optional<std::int64_t> office, Del del) {
  const std::string domain = Domain(c);
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  // One filter is set: DeleteOffice passes only the office, DeleteCategory only the category. An
  // id that did not parse arrives as 0, which is a set value and not an absent filter; with both
  // absent the call would name no office or category at all.
  auto res = (*p)->GetResourcesResources(c.Context(), domain, category, office, {}, {});
  if (!res) return tools::ServeError(c, res.error());
  // The first failure stops the loop with the office or category still there. Resources already
  // removed stay removed, and a repeated delete goes on with the rest.
  for (const auto& r : res->Items)
    if (auto err = RemoveResource(c.Context(), **p, domain, r.Id)) return tools::ServeError(c, err);
  if (auto err = del(**p, domain)) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace

orvo::Error GetOffices(Ctx& c) {
  return ServeRows<types::Office>(c, [&](ms::Events& p) {
    return p.GetResourcesOffices(c.Context(), Domain(c), sharing::Paging(c));
  });
}

orvo::Error SaveOffice(Ctx& c) {
  return SaveRow<types::Office>(c, "Office already exists",
                                [&](ms::Events& p, types::Office& o, bool create) {
                                  return create ? p.CreateResourcesOffice(c.Context(), o.Domain, o)
                                                : p.UpdateResourcesOffice(c.Context(), o.Domain, o);
                                });
}

orvo::Error DeleteOffice(Ctx& c) {
  const std::int64_t id = PathId(c);
  // The first optional is the category and the second the office. Both have the same type, so a
  // swap would compile and delete the resources of the wrong group.
  return DeleteWithResources(c, std::nullopt, id, [&](ms::Events& p, const std::string& domain) {
    return p.DeleteResourcesOffice(c.Context(), domain, id);
  });
}

orvo::Error GetCategories(Ctx& c) {
  return ServeRows<types::Category>(c, [&](ms::Events& p) {
    return p.GetResourcesCategories(c.Context(), Domain(c), sharing::Paging(c));
  });
}

orvo::Error SaveCategory(Ctx& c) {
  return SaveRow<types::Category>(
      c, "Category already exists", [&](ms::Events& p, types::Category& cat, bool create) {
        return create ? p.CreateResourcesCategory(c.Context(), cat.Domain, cat)
                      : p.UpdateResourcesCategory(c.Context(), cat.Domain, cat);
      });
}

orvo::Error DeleteCategory(Ctx& c) {
  const std::int64_t id = PathId(c);
  return DeleteWithResources(c, id, std::nullopt, [&](ms::Events& p, const std::string& domain) {
    return p.DeleteResourcesCategory(c.Context(), domain, id);
  });
}

orvo::Error GetResources(Ctx& c) {
  return ServeRows<types::Resource>(c, [&](ms::Events& p) {
    return p.GetResourcesResources(c.Context(), Domain(c), Filter(c, "category"),
                                   Filter(c, "office"), {}, sharing::Paging(c));
  });
}

orvo::Error SaveResource(Ctx& c) {
  return SaveRow<types::Resource>(
      c, "Resource already exists", [&](ms::Events& p, types::Resource& r, bool create) {
        // A change leaves the calendars alone; only a new resource needs one made.
        if (!create) return p.UpdateResourcesResource(c.Context(), r.Domain, r);
        // Looked up before the row is written, so a failure here leaves nothing to undo.
        auto cals = ms::GetPlugin<ms::Calendars>(r.Domain);
        if (!cals) return trace::Trace(cals.error());
        if (auto err = p.CreateResourcesResource(c.Context(), r.Domain, r)) return err;
        // The new row's id must be in r by now: it was 0 on entry, and the calendar is tied to it.
        auto err = sharing::AddResourceCalendar(c.Context(), **cals, r.Domain, r.Id);
        if (!err) return err;
        // A resource without its calendar could be neither shared nor
        // booked, and its name would be taken: the row goes again.
        std::ignore = p.DeleteResourcesResource(c.Context(), r.Domain, r.Id);
        // The calendar's error is returned, not that of the undo, whose result is ignored.
        return err;
      });
}

orvo::Error DeleteResource(Ctx& c) {
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = RemoveResource(c.Context(), **p, Domain(c), PathId(c)))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error CheckScript(Ctx& c) {
  std::string script;
  const std::string& body = c.Req().body();
  // An empty body stands for an empty script, which is checked like another one.
  if (!body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec) return tools::ServeError(c, trace::Error(ec.message()));
    if (!v.is_string())
      return tools::ServeError(c, trace::Error("the script must be a JSON string"));
    script = std::string(v.get_string());
  }
  // A script with a mistake is still a normal reply: error holds the text of what is wrong, or is
  // empty when the script passes. Only a body that is not a JSON string is answered as a failed
  // request.
  boost::json::object out;
  if (auto err = common::littlelang::CheckScript(script))
    out["error"] = trace::UnTrace(err).Text();
  else
    out["error"] = "";
  return tools::ServeJSONData(c, out);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::resources
