// The host functions booking scripts get beside the built-ins.
#pragma once

#include <memory>

#include "internal/common/littlelang/interpreter/interpreter.h"

namespace orvo::common::littlelang {

using interpreter::Value;

// Expects method, url, headers, body and timeout, in that order. An argument of the wrong type
// gives an error Result, while a failed exchange is an ordinary list for the script to inspect.
orvo::Result<Value> HTTP(interpreter::Interpreter& in, interpreter::Position pos,
                         std::vector<Value>& args);
// This function and those below share the parameter list that hostFuncs needs to register them, so
// a change to one signature breaks its entry in that table.
orvo::Result<Value> Mail(interpreter::Interpreter& in, interpreter::Position pos,
                         std::vector<Value>& args);
orvo::Result<Value> FormatUnixTs(interpreter::Interpreter& in, interpreter::Position pos,
                                 std::vector<Value>& args);
orvo::Result<Value> JSON2Map(interpreter::Interpreter& in, interpreter::Position pos,
                             std::vector<Value>& args);
orvo::Result<Value> JSON2List(interpreter::Interpreter& in, interpreter::Position pos,
                              std::vector<Value>& args);
orvo::Result<Value> Map2Query(interpreter::Interpreter& in, interpreter::Position pos,
                              std::vector<Value>& args);

// The go-style reference-layout rendering of format_unix_ts.
std::string FormatLayout(std::string_view layout, int64_t unixSeconds, std::string_view zoneAbbrev,
                         int64_t offsetSeconds, int64_t localSeconds);

}  // namespace orvo::common::littlelang
