/*
 * Runs database commands on one pooled client under the caller's context and optional session.
 * Find, Aggregate and the writes first refuse incomplete filters, pipelines or updates, then add
 * the shared options through AppendCommandOptions, and only then call the driver. Reads hand back
 * a cursor, while writes go through RunWrite, which owns the options and the reply and turns the
 * outcome into counts or an error.
 */
#include "mongo/conn.h"

#include <algorithm>
#include <chrono>

#include "mongo/cursor.h"

namespace fendal::mongo {
namespace {

// A field missing from the reply counts as 0, as each kind of write reports only some of the
// counts.
int64_t Count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, reply, key) ? bson_iter_as_int64(&it) : 0;
}

WriteReply ReplyCounts(const bson_t* reply) {
  return {Count(reply, "matchedCount"), Count(reply, "modifiedCount"), Count(reply, "deletedCount"),
          Count(reply, "upsertedCount")};
}

}  // namespace

// The database handle is made from the member client_, because the parameter has been moved from
// by then. This relies on client_ being declared before database_.
Conn::Conn(Context ctx, PooledClient client, const std::string& database)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      database_(mongoc_client_get_database(client_.get(), database.c_str())) {}

Error Conn::Failure(const bson_error_t& error, const bson_t* reply) const {
  return Failed(DriverError(error, reply));
}

// The name is copied into a string because a string_view need not end in a NUL.
Collection Conn::GetCollection(std::string_view name) const {
  return Collection(mongoc_database_get_collection(database_.get(), std::string(name).c_str()));
}

Error Conn::AppendCommandOptions(bson_t* opts, bool time_limit) const {
  // A context that has already ended stops the command before anything is sent.
  if (Error err = ctx_.Err()) return err;
  if (auto deadline = ctx_.Deadline(); deadline && time_limit) {
    using namespace std::chrono;
    // Rounded up, so a command never gets less time than is left.
    const auto left = ceil<milliseconds>(*deadline - Context::Clock::now()).count();
    // With 1.2 ms left the limit is 2. The deadline can pass after the check above, leaving zero
    // or less; that is raised to 1 because the server takes 0 as no limit.
    if (!BSON_APPEND_INT64(opts, "maxTimeMS", std::max<int64_t>(left, 1)))
      return Error::New("cannot add a time limit to the command options");
  }
  if (session_) {
    bson_error_t e;
    if (!mongoc_client_session_append(session_.get(), opts, &e)) return DriverError(e);
  }
  return {};
}

Result<std::optional<model::BsonDoc>> Conn::FindOne(std::string_view coll, const Bson& filter,
                                                    const Bson* projection) const {
  std::optional<model::BsonDoc> found;
  auto read = ReadOne(
      coll, filter,
      [&](const bson_t* doc) {
        // Copied because the result outlives the read that lends the document to this callback.
        found.emplace(bson_copy(doc));
        return Error();
      },
      projection);
  if (!read.ok()) return read.error();
  return found;
}

Result<Cursor> Conn::FindFirst(std::string_view coll, const Bson& filter, const Bson* projection) const {
  Bson opts;
  opts.Int64("limit", 1);
  if (projection) {
    if (Error err = projection->Check()) return err;
    opts.Document("projection", projection->get());
  }
  return Find(coll, filter, opts);
}

Result<Cursor> Conn::Find(std::string_view coll, const Bson& filter, Bson& opts) const {
  if (Error err = filter.Check()) return err;
  // This adds to the caller's own opts, so they should be built anew for each call; reusing them
  // would append the time limit and session a second time.
  if (Error err = AppendCommandOptions(opts.get(), true)) return err;
  if (Error err = opts.Check()) return err;
  Collection c = GetCollection(coll);
  // Server and network errors do not show here: the driver returns a cursor regardless and reports
  // them when it is read.
  return Cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
}

Result<Cursor> Conn::Aggregate(std::string_view coll, const Bson& pipeline, Bson& opts) const {
  if (Error err = pipeline.Check()) return err;
  if (Error err = AppendCommandOptions(opts.get(), true)) return err;
  if (Error err = opts.Check()) return err;
  Collection c = GetCollection(coll);
  return Cursor(mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr));
}

// The write callable receives the collection, options, reply and error, and returns the driver's
// success flag. Callers check their filters and updates before coming here.
template <class Write>
Result<WriteReply> Conn::RunWrite(std::string_view coll, Write&& write) const {
  Bson opts;
  // Writes pass false and so carry no maxTimeMS; the context's end is still checked and the
  // session still added.
  if (Error err = AppendCommandOptions(opts.get(), false)) return err;
  Collection c = GetCollection(coll);
  Bson reply;
  bson_error_t e;
  // The driver initialises the reply on failure too, so it can be passed to Failure and is
  // destroyed with the Bson on both paths.
  if (!write(c.get(), opts.get(), reply.ResetForReply(), &e)) return Failure(e, reply.get());
  return ReplyCounts(reply.get());
}

Result<WriteReply> Conn::InsertOne(std::string_view coll, const bson_t* doc) const {
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_insert_one(c, doc, opts, reply, e);
  });
}

// The replacement is a raw document without a failure flag, so only the filter can be checked.
Result<WriteReply> Conn::ReplaceOne(std::string_view coll, const Bson& filter, const bson_t* doc) const {
  if (Error err = filter.Check()) return err;
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_replace_one(c, filter.get(), doc, opts, reply, e);
  });
}

Result<WriteReply> Conn::UpdateOne(std::string_view coll, const Bson& filter, const Bson& update) const {
  if (Error err = filter.Check()) return err;
  if (Error err = update.Check()) return err;
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_update_one(c, filter.get(), update.get(), opts, reply, e);
  });
}

// The modified count can be lower than the matched count, since documents that already hold the
// new values are matched but not changed.
Result<WriteReply> Conn::UpdateMany(std::string_view coll, const Bson& filter, const Bson& update) const {
  if (Error err = filter.Check()) return err;
  if (Error err = update.Check()) return err;
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_update_many(c, filter.get(), update.get(), opts, reply, e);
  });
}

// Matching nothing is a success with a deleted count of 0, so callers who need a deletion must
// look at the count.
Result<WriteReply> Conn::DeleteOne(std::string_view coll, const Bson& filter) const {
  if (Error err = filter.Check()) return err;
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_delete_one(c, filter.get(), opts, reply, e);
  });
}

Result<WriteReply> Conn::DeleteMany(std::string_view coll, const Bson& filter) const {
  // A filter that lost a condition to a failed append could match, and delete, more documents than
  // intended.
  if (Error err = filter.Check()) return err;
  return RunWrite(coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_t* reply, bson_error_t* e) {
    return mongoc_collection_delete_many(c, filter.get(), opts, reply, e);
  });
}

}  // namespace fendal::mongo
