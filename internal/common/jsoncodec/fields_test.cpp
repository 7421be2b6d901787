/*
 * Checks at compile time, and once at run time, that key lookup uses a record's table and falls
 * back to the member name.
 */
#include "internal/common/jsoncodec/fields.h"

#include <gtest/gtest.h>

namespace demo {
struct Rec {
  int Id;
  int NodeID;
};
// Id has no entry here, so both of its keys stay "Id".
ORVO_FIELDS(Rec, {"NodeID", "nodeId", "node_id", orvo::common::jsoncodec::OmitEmpty})
struct Plain {
  int A;
};
}  // namespace demo

namespace jc = orvo::common::jsoncodec;

TEST(Fields, KeyTableLookup) {
  static_assert(jc::JsonKey<demo::Rec>("NodeID") == "nodeId");
  static_assert(jc::DbKey<demo::Rec>("NodeID") == "node_id");
  static_assert(jc::JsonKey<demo::Rec>("Id") == "Id");
  static_assert(jc::FieldFor<demo::Rec>("NodeID").flags == jc::OmitEmpty);
  static_assert(jc::FieldsOf<demo::Plain>().size() == 0);
  EXPECT_EQ(jc::DbKey<demo::Plain>("A"), "A");
}
