#pragma once
// The common shape of the MongoDB data-access objects. A kind declares what
// differs in one KindSpec (decoding text, whether lists show
// softly deleted records, its filter table, its map-key escaping) and derives
// from StandardMongoDAO; whatever a kind does beyond that it adds by
// overriding, reusing the operations of namespace `shape`.
//
//   constexpr Condition<dao::TemplateFilter> kTemplateConditions[] = {
//       Equals<&dao::TemplateFilter::CreatedByUserID>("createdBy"),
//       EqualsOrNil<&dao::TemplateFilter::Name>("name"),
//   };
//   constexpr KindSpec<model::Template, dao::TemplateFilter> kTemplates{
//       .decode_failure = "Failed decoding template", .conditions = kTemplateConditions};
//   Result<std::unique_ptr<dao::TemplatesDAO>> NewTemplatesDAO(const Context&, const Pool& db) {
//     return std::make_unique<StandardMongoDAO<dao::TemplatesDAO>>(db, kTemplates);
//   }
//
// Writes run in one session and one transaction with write concern
// "majority" (Pool::WithTransaction); the callbacks may run again when the
// driver retries, and the mapper changes the record only when a run
// succeeds. Look-ups and lists run outside transactions.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dao/contracts.h"
#include "model/field_table.h"
#include "model/registry.h"
#include "mongo/cursor.h"
#include "mongo/pool.h"
#include "mongo/query.h"
#include "odm/mongo.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

template <class T, class F>
struct KindSpec {
  std::string_view decode_failure;  // "Failed decoding template"
  bool lists_deleted = false;       // lists show softly deleted records too
  std::span<const Condition<F>> conditions = {};
  // The record's free-form maps: escape before a write (the caller's record is
  // unescaped again on every way out) and unescape after a read. Either may be
  // null (a kind that only unescapes reads).
  void (*escape)(T&) = nullptr;
  void (*unescape)(T&) = nullptr;

  // "templates": the mapper's collection of T, so that a list and a look-up
  // by id meet the same documents.
  std::string_view collection() const { return model::CollectionOf<T>(); }
};

namespace shape {

// Escapes the record's maps for the life of a write and restores them on
// every way out.
template <class T, class F>
class EscapedKeys {
 public:
  EscapedKeys(const KindSpec<T, F>& spec, T& record) : spec_(spec), record_(record) {
    if (spec_.escape) spec_.escape(record_);
  }
  ~EscapedKeys() {
    if (spec_.escape && spec_.unescape) spec_.unescape(record_);
  }
  EscapedKeys(const EscapedKeys&) = delete;
  EscapedKeys& operator=(const EscapedKeys&) = delete;

 private:
  const KindSpec<T, F>& spec_;
  T& record_;
};

// Runs inside the write's transaction: before the generic create (may fill
// the record, e.g. an owner copied from its parent), after the generic
// update (stored = the record as it was) and after the generic soft delete.
template <class T>
using BeforeCreate = std::function<Error(const Conn& conn, T& record)>;
template <class T>
using AfterUpdate = std::function<Error(const Conn& conn, const T& stored, const T& record)>;
template <class T>
using AfterDelete = std::function<Error(const Conn& conn, const T& stored)>;

template <class T, class F>
Error Create(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, T& record,
             const BeforeCreate<T>& before = {}) {
  EscapedKeys<T, F> escaped(spec, record);
  return db.WithTransaction(ctx, [&](const Conn& conn) -> Error {
    if (before)
      if (Error err = before(conn, record)) return err;
    return odm::mongo::Create(conn, record);
  });
}

// The version an update writes: what the caller sets (the fields Assign
// copies) over `stored`, the version read inside the write's transaction,
// which gives the rest: the id, the creation and deletion fields and what the
// kind keeps from its stored version. So a delete or a relation change
// committed since the caller read the record is never written over.
template <class T>
T Rebased(const T& stored, const T& record) {
  T next = stored;
  next.Assign(record);
  return next;
}

// The caller's record becomes what was written only once the transaction
// has committed: a run the driver repeats starts from the caller's input.
template <class T, class F>
Error Update(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, T& record,
             const AfterUpdate<T>& after = {}) {
  T written;
  Error err = db.WithTransaction(ctx, [&](const Conn& conn) -> Error {
    T stored;
    if (Error err = odm::mongo::FindByID(conn, stored, record.ID)) return err;
    T next = Rebased(stored, record);
    {
      EscapedKeys<T, F> escaped(spec, next);
      if (Error err = odm::mongo::Update(conn, stored, next, next.UpdatedByUserID)) return err;
    }
    if (after)
      if (Error err = after(conn, stored, next)) return err;
    written = std::move(next);
    return {};
  });
  if (!err) record = std::move(written);
  return err;
}

template <class T, class F>
Error DeleteSoftlyByID(const Pool& db, const KindSpec<T, F>&, const Context& ctx, const std::string& id,
                       const std::string& deleted_by_user_id, const AfterDelete<T>& after = {}) {
  return db.WithTransaction(ctx, [&](const Conn& conn) -> Error {
    T stored;
    if (Error err = odm::mongo::FindByID(conn, stored, id)) return err;
    if (Error err = odm::mongo::DeleteSoftlyByID(conn, stored, id, deleted_by_user_id)) return err;
    return after ? after(conn, stored) : Error();
  });
}

template <class T, class F>
Result<T> FindByID(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, const std::string& id) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  T record;
  if (Error err = odm::mongo::FindByID(*conn, record, id)) return err;
  if (spec.unescape) spec.unescape(record);
  return record;
}

// The list's query: "deletedAt" null unless the kind lists deleted records,
// then the kind's conditions in table order.
template <class T, class F>
Error BuildQuery(const KindSpec<T, F>& spec, const F& filter, Query& q) {
  if (!spec.lists_deleted) q.Null("deletedAt");
  for (const Condition<F>& row : spec.conditions)
    if (Error err = row.add(filter, row, T::Info(), q)) return err;
  return {};
}

// Every record matching `query`, decoded and unescaped, in the server's order.
// `opts` carries the projection, sort or limit.
template <class T, class F>
Result<std::vector<T>> List(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, const Bson& query,
                            Bson& opts) {
  auto conn = db.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto cursor = conn->Find(spec.collection(), query, opts);
  if (!cursor.ok()) return cursor.error();
  auto records = ReadAll<T>(ctx, std::move(*cursor), spec.decode_failure);
  if (records.ok() && spec.unescape)
    for (T& r : *records) spec.unescape(r);
  return records;
}

template <class T, class F>
Result<std::vector<T>> FindAllWhere(const Pool& db, const KindSpec<T, F>& spec, const Context& ctx, const F& filter,
                                    const dao::Projection& projection) {
  Query q;
  if (Error err = BuildQuery(spec, filter, q)) return err;
  Bson query;
  if (Error err = q.Build(&query)) return err;
  Bson opts;
  if (Error err = AppendProjection(projection, T::Info(), opts)) return err;
  return List(db, spec, ctx, query, opts);
}

}  // namespace shape

// The five operations of a record contract in their common form.
template <class Contract>
class StandardMongoDAO : public Contract {
 public:
  using T = typename Contract::Record;
  using F = typename Contract::Filter;
  using Spec = KindSpec<T, F>;

  StandardMongoDAO(const Pool& db, const Spec& spec) : db_(db), spec_(spec) {}

  Error Create(const Context& ctx, T& record) override { return shape::Create(db_, spec_, ctx, record); }
  Error Update(const Context& ctx, T& record) override { return shape::Update(db_, spec_, ctx, record); }
  Error DeleteSoftlyByID(const Context& ctx, const std::string& id, const std::string& deleted_by_user_id) override {
    return shape::DeleteSoftlyByID(db_, spec_, ctx, id, deleted_by_user_id);
  }
  Result<T> FindByID(const Context& ctx, const std::string& id) override {
    return shape::FindByID(db_, spec_, ctx, id);
  }
  Result<std::vector<T>> FindAllWhere(const Context& ctx, const F& filter, const dao::Projection& projection) override {
    return shape::FindAllWhere(db_, spec_, ctx, filter, projection);
  }

 protected:
  const Pool& db_;
  const Spec& spec_;
};

}  // namespace fendal::mongo
