#pragma once
// The five shapes every record handler is built from: create, find, list,
// update and delete, over a resource's traits (its contract member of
// StoreDeps, its conversions and the fixed texts of its handlers). A handler
// that is only a shape is one line in the file of its family:
//
//   FENDAL_HANDLER(FindRole) { return Find<Roles>(FENDAL_CALL, req, resp); }
//
// and one with differences passes just those as the shape's step (see each
// shape below). Every shape writes the entry line first, answers a request
// without its resource message with INVALID_ARGUMENT before anything is
// called, logs a failed store call or conversion once with LogDaoError under
// the handler's text and answers the status of ToGrpcError.
#include <google/protobuf/field_mask.pb.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dao/errors.h"
#include "dao/write_reads.h"
#include "serde/filters.h"
#include "serde/pb.h"
#include "service/call_info.h"
#include "service/grpc_status.h"
#include "service/server_logger.h"
#include "service/store_deps.h"
#include "util/error.h"
#include "util/status_code.h"

namespace fendal::service {

// The fixed texts of one resource's handlers.
struct Texts {
  std::string_view create;         // the create's error: "Failed creating new account"
  std::string_view find;           // the find's error
  std::string_view list;           // the list's error
  std::string_view update_lookup;  // the update's look-up error
  std::string_view update;         // the update's error
  std::string_view no_such;        // the delete's NOT_FOUND answer: "No such account"
  std::string_view del;            // the delete's error
};

// The texts of a resource whose conversions can fail in ways of their own
// (plans). Without them, a failed conversion is logged under the text of the
// store call it belongs to.
struct ConversionTexts {
  std::string_view decode;         // message to record, in create and update
  std::string_view created;        // the created record back
  std::string_view found;          // the found record back
  std::string_view listed;         // the list back
  std::string_view updated;        // the updated record back
};

// The call a shape serves: the service's dependencies, the call, and the
// handler's method name (for the entry line).
struct Handler {
  const StoreDeps& deps;
  const CallInfo& call;
  std::string_view method;
};

// The traits of a resource, in its family's file:
//
//   struct Accounts {
//     FENDAL_RESOURCE(User, Account, users_dao, account, accounts)
//     FENDAL_RESOURCE_FILTER(Account)  // when the list has a filter conversion
//     static constexpr Texts kTexts{"Failed creating new account", ...};
//   };
//
// Record: the model type; Name: the message and conversion name (Name##FromPB,
// Name##ToPB); dao: the member of StoreDeps; one / many: the field of the
// resource in the create, update and find messages / in the list response.
#define FENDAL_RESOURCE(RecordType, Name, dao, one, many)                                         \
  using Record = ::fendal::model::RecordType;                                                     \
  using Message = ::fendal::store::v1::Name;                                                      \
  static constexpr auto kDao = &::fendal::service::StoreDeps::dao;                                \
  static auto FromPB(const Message* m) { return ::fendal::serde::Name##FromPB(m); }               \
  static auto ToPB(const Record& r) { return ::fendal::serde::Name##ToPB(r); }                    \
  template <class M>                                                                              \
  static const Message* In(const M& m) {                                                          \
    return m.has_##one() ? &m.one() : nullptr;                                                    \
  }                                                                                               \
  template <class M>                                                                              \
  static Message* Out(M* m) {                                                                     \
    return m->mutable_##one();                                                                    \
  }                                                                                               \
  template <class M>                                                                              \
  static auto* OutList(M* m) {                                                                    \
    return m->mutable_##many();                                                                   \
  }
#define FENDAL_RESOURCE_FILTER(Name)                                      \
  template <class F>                                                      \
  static auto FilterFromPB(const F* m) {                                  \
    return ::fendal::serde::Name##FilterFromPB(m);                        \
  }

template <class T>
using DaoOf = std::remove_pointer_t<std::remove_cvref_t<decltype(std::declval<const StoreDeps&>().*T::kDao)>>;

// A step that does nothing.
struct NoStep {
  template <class... A>
  Error operator()(A&&...) const {
    return {};
  }
};

// Logs a failure once under `text` (LogDaoError skips not-found) and gives it back.
inline Error Logged(const Error& err, std::string_view text) {
  dao::LogDaoError(ServerLogger(), err, text);
  return err;
}

// Logs the failure of a stored record's conversion under `text`, the line
// naming the record (a value another writer left that the message cannot
// carry), and gives it back.
inline Error LoggedForRecord(const std::string& id, const Error& err, std::string_view text) {
  dao::LogDaoError(ServerLogger().WithField("id", id), err, text);
  return err;
}

// Logs a failure under `text` and answers its status.
inline ::grpc::Status Failed(const Error& err, std::string_view text) { return ToGrpcStatus(Logged(err, text)); }

// A failed write of `record` as its line shows it. The store's error can
// quote the record's values (a duplicate key names the value found twice),
// so a resource whose records hold a secret names that member in its traits
// (kSecret), and the line shows the error with the secret left out. The
// caller, who sent the value, is answered the store's error as it is.
template <class T>
::grpc::Status FailedWriting(const Error& err, const typename T::Record& record, std::string_view text) {
  if constexpr (requires { T::kSecret; }) {
    const std::string& secret = record.*T::kSecret;
    std::string shown = err.Text();
    static constexpr std::string_view kLeftOut = "[secret]";
    for (size_t at = secret.empty() ? std::string::npos : shown.find(secret); at != std::string::npos;
         at = shown.find(secret, at + kLeftOut.size()))
      shown.replace(at, secret.size(), kLeftOut);
    if (shown != err.Text()) {
      dao::LogDaoError(ServerLogger(), Error::Wrap(err, std::move(shown)), text);
      return ToGrpcStatus(err);
    }
  }
  return Failed(err, text);
}

namespace shape_detail {

template <class V>
Result<V> AsResult(V v) {
  return Result<V>(std::move(v));
}
template <class V>
Result<V> AsResult(Result<V> v) {
  return v;
}

template <class T>
constexpr bool kHasConversionTexts = requires { T::kConversionTexts; };

template <class T>
constexpr std::string_view DecodeText(std::string_view store_text) {
  if constexpr (kHasConversionTexts<T>) return T::kConversionTexts.decode;
  else return store_text;
}

template <class M>
const google::protobuf::FieldMask* MaskOf(const M& req) {
  return req.has_field_mask() ? &req.field_mask() : nullptr;
}

// The storage filter of a list request: the resource's filter conversion, or
// the empty filter of a resource that has none (the contract's Filter, or the
// traits' own when the contract has no such name).
template <class T, class M>
auto FilterOf(const M& req) {
  if constexpr (requires { T::FilterFromPB(&req.filter()); }) {
    return AsResult(T::FilterFromPB(req.has_filter() ? &req.filter() : nullptr));
  } else if constexpr (requires { typename T::Filter; }) {
    return AsResult(typename T::Filter{});  // a contract that names no filter type
  } else {
    return AsResult(typename DaoOf<T>::Filter{});
  }
}

// The message of a record; a failure is logged under the resource's own
// conversion text when it has one (`own`), else under `text`.
template <class T>
Result<typename T::Message> ToMessage(const typename T::Record& r, std::string_view text,
                                      std::string_view ConversionTexts::*own) {
  // Made in place when the conversion gives a Result: a message moved is a
  // message more to take apart.
  Result<typename T::Message> m = T::ToPB(r);
  if constexpr (kHasConversionTexts<T>) text = T::kConversionTexts.*own;
  if (!m) return LoggedForRecord(r.ID, m.error(), text);
  return m;
}

// Answers with the record's message in the response's resource field (a
// response that goes with a failed status is never sent).
template <class T, class Resp>
Error ReplyWith(const typename T::Record& r, std::string_view text, std::string_view ConversionTexts::*own,
                Resp* resp) {
  auto m = ToMessage<T>(r, text, own);
  if (!m) return m.error();
  *T::Out(resp) = std::move(*m);
  return {};
}

}  // namespace shape_detail

// The create shape. `prepare` (CallInfo, record&) -> Error runs after the
// conversion and before the store call; its failure is answered as it is.
template <class T, class Req, class Resp, class Prepare = NoStep>
::grpc::Status Create(const Handler& h, const Req& req, Resp* resp, Prepare prepare = {}) {
  using namespace shape_detail;
  LogEntry(h.method);
  auto* dao = h.deps.*T::kDao;
  const auto* m = T::In(req);
  if (!m) return ToGrpcStatus(AsResult(T::FromPB(m)).error());
  const CallInfo& call = h.call;
  auto record = AsResult(T::FromPB(m));
  if (!record) return Failed(record.error(), DecodeText<T>(T::kTexts.create));
  if (Error err = prepare(call, *record)) return ToGrpcStatus(err);
  if (Error err = dao->Create(call.ctx(), *record)) return FailedWriting<T>(err, *record, T::kTexts.create);
  return ToGrpcStatus(ReplyWith<T>(*record, T::kTexts.create, &ConversionTexts::created, resp));
}

// The find shape. `finish` (CallInfo, record, message&) -> Error completes
// the answer; it logs its own failure.
template <class T, class Req, class Resp, class Finish = NoStep>
::grpc::Status Find(const Handler& h, const Req& req, Resp* resp, Finish finish = {}) {
  using namespace shape_detail;
  LogEntry(h.method, req);
  auto* dao = h.deps.*T::kDao;
  const CallInfo& call = h.call;
  auto record = dao->FindByID(call.ctx(), req.id());
  if (!record) return Failed(record.error(), T::kTexts.find);
  if (Error err = ReplyWith<T>(*record, T::kTexts.find, &ConversionTexts::found, resp)) return ToGrpcStatus(err);
  return ToGrpcStatus(finish(call, *record, *T::Out(resp)));
}

// The list shape. `finish` (CallInfo, records, messages&) -> Error
// completes the answer; it logs its own failure, and then no list is sent.
template <class T, class Req, class Resp, class Finish = NoStep>
::grpc::Status List(const Handler& h, const Req& req, Resp* resp, Finish finish = {}) {
  using namespace shape_detail;
  LogEntry(h.method, req);
  auto* dao = h.deps.*T::kDao;
  const CallInfo& call = h.call;
  auto filter = FilterOf<T>(req);
  if (!filter) return Failed(filter.error(), T::kTexts.list);
  dao::Projection projection = serde::ProjectionFromPB<typename T::Record>(MaskOf(req));
  auto records = dao->FindAllWhere(call.ctx(), *filter, projection);
  if (!records) return Failed(records.error(), T::kTexts.list);
  auto* out = T::OutList(resp);
  out->Reserve(static_cast<int>(records->size()));
  for (const auto& r : *records) {
    auto m = ToMessage<T>(r, T::kTexts.list, &ConversionTexts::listed);
    if (!m) return ToGrpcStatus(m.error());
    *out->Add() = std::move(*m);
  }
  return ToGrpcStatus(finish(call, *records, *out));
}

// The update shape: look the record up by the message's id (in the database,
// never a cached copy), convert the message, Assign (every mutable field
// replaced), store, answer the merged record as stored (the store writes the
// merge over the version it reads inside its transaction). `merge` (CallInfo, stored&, converted&) -> Error replaces the
// plain stored.Assign(converted); `check` (stored, message) -> Error runs
// after the look-up and before the conversion. A failing step is answered as
// it is, unlogged. A resource whose traits say kConvertBeforeLookUp converts
// first, so a conversion failure comes before NOT_FOUND.
template <class T, class Req, class Resp, class Merge = NoStep, class Check = NoStep>
::grpc::Status Update(const Handler& h, const Req& req, Resp* resp, Merge merge = {}, Check check = {}) {
  using namespace shape_detail;
  LogEntry(h.method);
  auto* dao = h.deps.*T::kDao;
  const auto* m = T::In(req);
  if (!m) return ToGrpcStatus(AsResult(T::FromPB(m)).error());
  const CallInfo& call = h.call;
  std::optional<typename T::Record> from;
  auto convert = [&]() -> Error {
    auto r = AsResult(T::FromPB(m));
    if (!r) return Logged(r.error(), DecodeText<T>(T::kTexts.update));
    from = std::move(*r);
    return {};
  };
  if constexpr (requires { T::kConvertBeforeLookUp; })
    if (Error err = convert()) return ToGrpcStatus(err);
  auto stored = dao->FindByID(dao::ForWrite(call.ctx()), m->id());
  if (!stored) return Failed(stored.error(), T::kTexts.update_lookup);
  if (Error err = check(*stored, *m)) return ToGrpcStatus(err);
  if (!from)
    if (Error err = convert()) return ToGrpcStatus(err);
  if constexpr (std::is_same_v<Merge, NoStep>) stored->Assign(*from);
  else if (Error err = merge(call, *stored, *from)) return ToGrpcStatus(err);
  if (Error err = dao->Update(call.ctx(), *stored)) return FailedWriting<T>(err, *stored, T::kTexts.update);
  return ToGrpcStatus(ReplyWith<T>(*stored, T::kTexts.update, &ConversionTexts::updated, resp));
}

// An update step: the acting account becomes the updater, whatever the message says.
struct AssignByActingAccount {
  template <class R>
  Error operator()(const CallInfo& call, R& stored, R& from) const {
    stored.Assign(from);
    stored.UpdatedByUserID = call.CurrentUserID();
    return {};
  }
};

// An update step: the stored record keeps `field`, which the message cannot
// express (a list kept current from the other side of a relation).
template <class R, class F>
auto KeepStored(F R::*field) {
  return [field](const CallInfo&, R& stored, R& from) {
    from.*field = stored.*field;
    stored.Assign(from);
    return Error();
  };
}

// The delete shape: look the record up (NOT_FOUND with the handler's own
// text, unlogged, only when the store says ErrNotFound; any other failure of
// the look-up is ignored), then `remove` (CallInfo, id) -> Error, by
// default the soft delete with the acting account as deleter.
template <class T, class Req, class Resp, class Remove = NoStep>
::grpc::Status Delete(const Handler& h, const Req& req, Resp*, Remove remove = {}) {
  LogEntry(h.method, req);
  auto* dao = h.deps.*T::kDao;
  const CallInfo& call = h.call;
  auto found = dao->FindByID(call.ctx(), req.id());
  if (!found && found.error().Is(dao::ErrNotFound))
    return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, std::string(T::kTexts.no_such));
  Error err;
  if constexpr (std::is_same_v<Remove, NoStep>) err = dao->DeleteSoftlyByID(call.ctx(), req.id(), call.CurrentUserID());
  else err = remove(call, req.id());
  if (err) return Failed(err, T::kTexts.del);
  return ::grpc::Status::OK;
}

}  // namespace fendal::service
