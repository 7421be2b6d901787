/*
 * Releases script values with a flat loop and names their types. Destructors of lists, maps and
 * scopes pass their children to Bury, which keeps those held by reference. The outermost call on a
 * thread drains the queue, while calls nested inside it only add to it, so stack use does not grow
 * with depth.
 */
#include "internal/common/littlelang/interpreter/value.h"

namespace orvo::common::littlelang::interpreter {

namespace {

thread_local std::vector<Value>* tlGrave = nullptr;

bool holdsReference(const Value& v) {
  return std::holds_alternative<ListPtr>(v) || std::holds_alternative<MapPtr>(v) ||
         std::holds_alternative<FuncPtr>(v);
}

}  // namespace

void Bury(std::vector<Value>& values) {
  if (tlGrave) {
    for (auto& v : values)
      if (holdsReference(v)) tlGrave->push_back(std::move(v));
    return;
  }
  std::vector<Value> grave;
  for (auto& v : values)
    if (holdsReference(v)) grave.push_back(std::move(v));
  tlGrave = &grave;
  while (!grave.empty()) {
    // The value's own destructor buries its children into the same queue.
    Value v = std::move(grave.back());
    // Must come before v is destroyed at the end of the pass: its destructor may push children,
    // and popping afterwards would remove one of those.
    grave.pop_back();
  }
  tlGrave = nullptr;
}

ListValue::~ListValue() { Bury(Items); }

namespace {
template <class M>
void buryMap(M& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (auto& [k, x] : items)
    if (holdsReference(x)) v.push_back(std::move(x));
  Bury(v);
}
}  // namespace

MapValue::~MapValue() { buryMap(Items); }
Scope::~Scope() { buryMap(Vars); }

orvo::Result<std::string> TypeName(const Value& v) {
  // The numbers follow the order of alternatives in Value, so reordering that variant means
  // changing them too.
  switch (v.index()) {
    case 0:
      return std::string("nil");
    case 1:
      return std::string("int");
    case 2:
      return std::string("str");
    case 3:
      return std::string("bool");
    case 4:
      return std::string("list");
    case 5:
      return std::string("map");
    case 6:
      return std::string("func");
    default:
      return orvo::Fail(orvo::NewError(std::get<OpaquePtr>(v)->Text));
  }
}

}  // namespace orvo::common::littlelang::interpreter
