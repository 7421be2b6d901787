// Rows into records by column name (lax): each public member of a record
// described with BOOST_DESCRIBE_STRUCT takes the column named by its db key in
// the record's key table (jsoncodec/fields.h) exactly, or, without a db key,
// the column whose name equals the member's when underscores are removed and
// case is ignored (PasswordCrypted takes password_crypted). Members of base
// records and of members flagged Inline stand in the record itself; a db key
// "-" (or the DbSkip flag) keeps a member out. A member that no column matches
// keeps its value; a column that no member takes fails the read with "struct
// doesn't have corresponding row field %s".
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/jsoncodec/fields.h"

namespace orvo::common::dbi::pgpool {

namespace rowmap {

// One member that can take a column: where it lies in the record and how a
// column value is read into it.
struct Field {
  std::string key;  // the db key, or the member name folded for comparison
  bool exact = false;
  std::size_t offset = 0;
  orvo::Error (*set)(void* member, const types::Cell& c) = nullptr;
  const char* name = "";
};

template <class M>
orvo::Error DecodeInto(void* member, const types::Cell& c) {
  return types::Codec<M>::Decode(c, *static_cast<M*>(member));
}
orvo::Error NotReadable(const char* name);

// The member name compared without underscores and ASCII case.
std::string Fold(std::string_view name);

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T>
constexpr bool IsDescribed = boost::describe::has_describe_members<T>::value;

// Collects the members of S as they lie in a Root (S is Root, one of its
// bases, or a member flagged Inline); base is where S starts inside the
// sample record.
template <class Root, class S>
void Collect(std::vector<Field>& out, const Root& sample, const S& base) {
  using namespace boost::describe;
  boost::mp11::mp_for_each<describe_members<S, mod_public | mod_inherited>>([&](auto D) {
    using MP = MemberOf<std::remove_cv_t<decltype(D.pointer)>>;
    using M = typename MP::Type;
    const jsoncodec::FieldSpec field = jsoncodec::FieldFor<typename MP::Class>(D.name);
    if (field.db == "-" || (field.flags & jsoncodec::DbSkip)) return;
    const M& member = base.*(decltype(D)::pointer);
    if constexpr (IsDescribed<M> && !types::Decodable<M>) {
      if (field.flags & jsoncodec::Inline) {
        Collect<Root, M>(out, sample, member);
        return;
      }
    }
    Field f;
    f.name = D.name;
    if (!field.db.empty()) {
      f.key = std::string(field.db.substr(0, field.db.find(',')));
      f.exact = true;
    } else {
      f.key = Fold(D.name);
    }
    f.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&member) -
                                        reinterpret_cast<const char*>(&sample));
    if constexpr (types::Decodable<M>)
      f.set = &DecodeInto<M>;
    else
      f.set = nullptr;
    out.push_back(std::move(f));
  });
}

template <class T>
const std::vector<Field>& FieldsOf() {
  static const std::vector<Field> fields = [] {
    std::vector<Field> v;
    const T sample{};
    Collect<T, T>(v, sample, sample);
    return v;
  }();
  return fields;
}

orvo::Error NoField(std::string_view column);

// The members that take each column of a result, worked out once per result.
template <class T>
class Mapping {
 public:
  static orvo::Result<Mapping> For(const Rows& rows) {
    static_assert(IsDescribed<T>,
                  "rows are read into records described with BOOST_DESCRIBE_STRUCT");
    Mapping m;
    const auto& fields = FieldsOf<T>();
    std::vector<std::string> folded(rows.Columns());
    for (int c = 0; c < rows.Columns(); ++c) folded[c] = Fold(rows.ColumnName(c));
    std::vector<bool> taken(rows.Columns());
    for (const auto& f : fields) {
      for (int c = 0; c < rows.Columns(); ++c) {
        if (f.exact ? rows.ColumnName(c) == f.key : folded[c] == f.key) {
          m.takers_.push_back({c, &f});
          taken[c] = true;
          break;
        }
      }
    }
    for (int c = 0; c < rows.Columns(); ++c)
      if (!taken[c]) return Fail(NoField(rows.ColumnName(c)));
    std::stable_sort(m.takers_.begin(), m.takers_.end(),
                     [](const Taker& a, const Taker& b) { return a.col < b.col; });
    return m;
  }

  orvo::Error Read(const Rows& rows, int row, T& out) const {
    char* base = reinterpret_cast<char*>(&out);
    for (const Taker& t : takers_) {
      types::Cell cell = rows.At(row, t.col);
      orvo::Error e =
          t.field->set ? t.field->set(base + t.field->offset, cell) : NotReadable(t.field->name);
      if (e) return orvo::Wrapf("can't scan column {}: {}", rows.ColumnName(t.col), orvo::W(e));
    }
    return {};
  }

 private:
  struct Taker {
    int col;
    const Field* field;
  };
  std::vector<Taker> takers_;
};

}  // namespace rowmap

}  // namespace orvo::common::dbi::pgpool
