/*
 * Runs CheckKeyRequest over a table of selector and size pairs and compares the exact refusal
 * text, so a change of wording breaks it too.
 */
#include "internal/engines/ui/handlers/admin/domains/dkim/dkim.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::handlers::admin::domains::dkim {
namespace {

// Each refused row has one fault, a bad size with the selector "mail" or a bad selector with 2048
// bits, so the order of the two checks is not tested. The row of 64 letters is one over the limit
// of 63.
TEST(DkimPage, KeyRequestsRefusedBeforeAKeyIsMade) {
  const std::string bits = "Bits must be 1024, 2048, 3072 or 4096";
  const std::string selector = "Selector must be letters, digits, \"-\", \"_\" and single dots";
  struct Case {
    newKey in;
    std::string error;
  } cases[] = {
      {{"mail", 1024}, ""},
      {{"mail", 2048}, ""},
      {{"s2024-01", 3072}, ""},
      {{"a.b_c", 4096}, ""},
      {{"mail", 0}, bits},
      {{"mail", 512}, bits},
      {{"mail", 2047}, bits},
      {{"mail", 1 << 20}, bits},
      {{"mail", -2048}, bits},
      {{"", 2048}, selector},
      {{"a b", 2048}, selector},
      {{"a\"b", 2048}, selector},
      {{"a\nb", 2048}, selector},
      {{"a..b", 2048}, selector},
      {{".a", 2048}, selector},
      {{std::string(64, 'a'), 2048}, selector},
  };
  // No error is compared as the empty text.
  for (const auto& tc : cases) {
    auto err = CheckKeyRequest(tc.in);
    EXPECT_EQ(err ? common::trace::UnTrace(err).Text() : "", tc.error)
        << tc.in.Selector << " " << tc.in.Bits;
  }
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::dkim
