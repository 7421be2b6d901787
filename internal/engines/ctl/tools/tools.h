// The answer of every control call: one record as JSON in Response.data.
#pragma once

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "proto/ctl.pb.h"

namespace orvo::engines::ctl::tools {

// Writes rec into resp; on failure resp is not to be sent.
template <class T>
orvo::Error ToResponse(const T& rec, ::ctl::Response* resp) {
  auto text = common::jsoncodec::Marshal(rec);
  if (!text) return common::trace::Trace(text.error());
  resp->set_data(std::move(*text));
  return {};
}

// Reads the record of an answer into rec.
template <class T>
orvo::Error FromResponse(const ::ctl::Response& resp, T& rec) {
  if (auto err = common::jsoncodec::Unmarshal(resp.data(), rec)) return common::trace::Trace(err);
  return {};
}

}  // namespace orvo::engines::ctl::tools
