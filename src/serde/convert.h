#pragma once
// The shapes every resource conversion shares, around the generated uniform
// part (private to the conversion sources).
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dao/errors.h"
#include "model/model.h"
#include "serde/field_rules.h"
#include "serde/json_fields.h"
#include "serde/pb.h"
#include "serde/uniform.h"
#include "status/status.h"

namespace fendal::serde {

// The exceptions of a resource that the uniform rules convert whole.
struct NoExceptions {
  template <class M, class R>
  Error operator()(const M&, R*) const {
    return {};
  }
};

// A new record from a message: the uniform rules, then the resource's own
// `exceptions` (message, record) -> Error on the same record. No message is
// refused naming `field`. The record is built where it is returned.
template <class R, class M, class Exceptions = NoExceptions>
Result<R> RecordFromPB(const M* m, std::string_view field, Exceptions&& exceptions = {}) {
  Result<R> r = m ? Result<R>(R{}) : Result<R>(MissingMessage(field));
  if (!r) return r;
  Error err;
  if constexpr (std::is_void_v<decltype(uniform::FromPB(*m, &*r))>) uniform::FromPB(*m, &*r);
  else err = uniform::FromPB(*m, &*r);
  if (!err) err = exceptions(*m, &*r);
  if (err) r = Result<R>(std::move(err));
  return r;
}

// Stores a read value, or passes its failure on.
template <class T>
Error ReadInto(Result<T> value, T* out) {
  if (!value) return value.error();
  *out = std::move(*value);
  return {};
}

// A new message from a record by the uniform rules.
template <class M, class R>
M MessageToPB(const R& r) {
  M m;
  uniform::ToPB(r, &m);
  return m;
}

// Each record in order; conversions that cannot fail.
template <class R, class Fn>
auto ListToPB(const std::vector<R>& records, Fn&& to_pb) {
  PBList<std::invoke_result_t<Fn, const R&>> out;
  out.Reserve(static_cast<int>(records.size()));
  for (const R& r : records) *out.Add() = to_pb(r);
  return out;
}

// Each record in order, stopping at the first failure, which is returned as
// its gRPC status.
template <class R, class Fn>
auto FallibleListToPB(const std::vector<R>& records, Fn&& to_pb)
    -> Result<PBList<std::remove_cvref_t<decltype(to_pb(records.front()).value())>>> {
  PBList<std::remove_cvref_t<decltype(to_pb(records.front()).value())>> out;
  out.Reserve(static_cast<int>(records.size()));
  for (const R& r : records) {
    auto m = to_pb(r);
    if (!m) return status::ToGrpcError(m.error());
    *out.Add() = std::move(*m);
  }
  return out;
}

// The ToPB of an optional record, from the ToPB of a record.
template <class M, class R>
Result<std::optional<M>> OptionalToPB(const R* r, Result<M> (*to_pb)(const R&)) {
  if (!r) return std::optional<M>();
  auto m = to_pb(*r);
  if (!m) return m.error();
  return std::optional<M>(std::move(*m));
}

// The uniform message with the OEM map as JSON text in `oem_json`.
template <class M, class R>
Result<M> WithOemToPB(const R& r) {
  auto oem = MapToJson(r.OEM);
  if (!oem) return oem.error();
  Result<M> m(std::in_place);  // filled where it is returned
  uniform::ToPB(r, &*m);
  if (*oem) m->set_oem_json(std::move(**oem));
  return m;
}

// The FromPB, ToPB and plural ToPB of a resource that the uniform rules
// convert whole, e.g. FENDAL_UNIFORM_RESOURCE(Account, Accounts, User, "account").
#define FENDAL_UNIFORM_RESOURCE(Name, Plural, Record, field)                                    \
  Result<model::Record> Name##FromPB(const pb::Name* m) { return RecordFromPB<model::Record>(m, field); } \
  pb::Name Name##ToPB(const model::Record& r) { return MessageToPB<pb::Name>(r); }             \
  PBList<pb::Name> Plural##ToPB(const std::vector<model::Record>& rs) {                         \
    return ListToPB(rs, [](const model::Record& r) { return Name##ToPB(r); });                  \
  }

}  // namespace fendal::serde
