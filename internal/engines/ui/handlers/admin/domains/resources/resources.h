// The administrator's offices, resource categories and bookable resources of
// a domain. A resource owns a calendar, made with it and deleted with it;
// deleting an office or a category deletes its resources, calendars
// included.
#pragma once

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::resources {

using router::Ctx;

// GET, POST and DELETE .../:id of /domains/:domain/resources/offices.
orvo::Error GetOffices(Ctx& c);
orvo::Error SaveOffice(Ctx& c);
orvo::Error DeleteOffice(Ctx& c);

// The same for /domains/:domain/resources/categories.
orvo::Error GetCategories(Ctx& c);
orvo::Error SaveCategory(Ctx& c);
orvo::Error DeleteCategory(Ctx& c);

// The same for /domains/:domain/resources/resources; GET takes "category"
// and "office" as filters.
orvo::Error GetResources(Ctx& c);
orvo::Error SaveResource(Ctx& c);
orvo::Error DeleteResource(Ctx& c);

// POST /domains/:domain/resources/resources/check_script: the body is the
// script as one JSON string; the result {"error": ...} is empty for a script
// that parses.
orvo::Error CheckScript(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::resources
