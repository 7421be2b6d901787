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

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/jsoncodec/fields.h"

namespace orvo::common::dbi::pgpool {

namespace rowmap {

template <class T>
struct Field {
  std::string key;  // the db key, or the member name folded for comparison
  bool exact = false;
  std::function<orvo::Error(T&, const types::Cell&)> set;
};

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

template <class Root, class S, class Get>
void Collect(std::vector<Field<Root>>& out, Get get) {
  using namespace boost::describe;
  boost::mp11::mp_for_each<describe_members<S, mod_public | mod_inherited>>([&](auto D) {
    using MP = MemberOf<std::remove_cv_t<decltype(D.pointer)>>;
    using M = typename MP::Type;
    const jsoncodec::FieldSpec spec = jsoncodec::FieldFor<typename MP::Class>(D.name);
    if (spec.db == "-" || (spec.flags & jsoncodec::DbSkip)) return;
    auto access = [get](Root& r) -> M& { return get(r).*(decltype(D)::pointer); };
    if constexpr (IsDescribed<M> && !types::Decodable<M>) {
      if (spec.flags & jsoncodec::Inline) {
        Collect<Root, M>(out, access);
        return;
      }
    }
    Field<Root> f;
    if (!spec.db.empty()) {
      f.key = std::string(spec.db.substr(0, spec.db.find(',')));
      f.exact = true;
    } else {
      f.key = Fold(D.name);
    }
    if constexpr (types::Decodable<M>) {
      f.set = [access](Root& r, const types::Cell& c) { return types::Decode(c, access(r)); };
    } else {
      std::string name = D.name;
      f.set = [name](Root&, const types::Cell&) {
        return orvo::Wrapf("field {} cannot be read from a column", name);
      };
    }
    out.push_back(std::move(f));
  });
}

template <class T>
const std::vector<Field<T>>& FieldsOf() {
  static const std::vector<Field<T>> fields = [] {
    std::vector<Field<T>> v;
    Collect<T, T>(v, [](T& r) -> T& { return r; });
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
    m.takers_.resize(rows.Columns());
    std::vector<std::string> folded(rows.Columns());
    for (int c = 0; c < rows.Columns(); ++c) folded[c] = Fold(rows.ColumnName(c));
    for (const auto& f : fields) {
      for (int c = 0; c < rows.Columns(); ++c) {
        if (f.exact ? rows.ColumnName(c) == f.key : folded[c] == f.key) {
          m.takers_[c].push_back(&f);
          break;
        }
      }
    }
    for (int c = 0; c < rows.Columns(); ++c)
      if (m.takers_[c].empty()) return Fail(NoField(rows.ColumnName(c)));
    return m;
  }

  orvo::Error Read(const Rows& rows, int row, T& out) const {
    for (int c = 0; c < static_cast<int>(takers_.size()); ++c) {
      types::Cell cell = rows.At(row, c);
      for (const Field<T>* f : takers_[c])
        if (auto e = f->set(out, cell))
          return orvo::Wrapf("can't scan column {}: {}", rows.ColumnName(c), orvo::W(e));
    }
    return {};
  }

 private:
  std::vector<std::vector<const Field<T>*>> takers_;
};

}  // namespace rowmap

}  // namespace orvo::common::dbi::pgpool
