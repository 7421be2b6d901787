// One row of the background task queue, as handed to a task handler and as
// the web interface lists the queue.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/jsoncodec/jsoncodec.h"

namespace orvo::types {

struct BGTask {
  std::string ID;  // a uuid in text form
  std::string Method;
  std::string ModuleID;
  // The payload as JSON text; absent when the row holds none.
  std::optional<common::jsoncodec::Bytes> Data;
  std::chrono::system_clock::time_point CreatedAt{};
  // The text of the last handler failure.
  std::string LastError;
  std::optional<std::chrono::system_clock::time_point> UpdatedAt;
};
BOOST_DESCRIBE_STRUCT(BGTask, (), (ID, Method, ModuleID, Data, CreatedAt, LastError, UpdatedAt))
ORVO_FIELDS(BGTask, {"ID", "", "id", 0}, {"Method", "", "method", 0},
            {"ModuleID", "", "module_id", 0}, {"Data", "", "data", 0},
            {"CreatedAt", "", "created_at", 0}, {"LastError", "", "last_error", 0},
            {"UpdatedAt", "", "updated_at", 0})

}  // namespace orvo::types
