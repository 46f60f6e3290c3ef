#pragma once
// One operation's hold on the database: a client popped from the pool, its
// database, the request context and, inside a transaction, the session that
// every command joins. A client and everything made from it serve one thread
// at a time, so a Conn is never shared; made by Pool::Acquire and
// Pool::WithTransaction, it gives its client back to the pool when it ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dao/changed_records.h"
#include "model/bson_codec.h"
#include "mongo/bson.h"
#include "mongo/cursor.h"
#include "mongo/errors.h"
#include "mongo/handles.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

class Pool;

// The counts of a write's reply.
struct WriteReply {
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t deleted = 0;
  int64_t upserted = 0;
};

class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn() = default;

  const Context& ctx() const { return ctx_; }
  mongoc_client_t* client() const { return client_.get(); }
  mongoc_database_t* database() const { return database_.get(); }
  // The transaction's session; nullptr outside a transaction.
  mongoc_client_session_t* session() const { return session_.get(); }
  Collection GetCollection(std::string_view name) const;

  // Appends what every command carries: the session inside a transaction
  // and, for a read (`time_limit`), "maxTimeMS" with what remains of the
  // context's deadline. The context's error once it is done, so no round trip
  // starts after that. (libmongoc puts a write's extra options into its
  // statements, where the server refuses "maxTimeMS"; writes are bounded by
  // the check before they start and by the client's connections, which end
  // every wait at the deadline.)
  Error AppendCommandOptions(bson_t* opts, bool time_limit) const;

  // The error of a failed driver call: the context's once it is done (the
  // call most likely ended because it was), else DriverError's, or `err`.
  Error Failure(const bson_error_t& error, const bson_t* reply = nullptr) const;
  Error Failed(Error err) const {
    if (Error done = ctx_.Err()) return done;
    return err;
  }

  // The first document of `coll` matching `filter`, only the keys of
  // `projection` when given; nullopt when none matches.
  Result<std::optional<model::BsonDoc>> FindOne(std::string_view coll, const Bson& filter,
                                                const Bson* projection = nullptr) const;
  // The same find, its document handed to read(const bson_t*) -> Error where
  // the cursor holds it (no copy); false when none matches.
  template <class Read>
  Result<bool> ReadOne(std::string_view coll, const Bson& filter, Read&& read, const Bson* projection = nullptr) const {
    auto cursor = FindFirst(coll, filter, projection);
    if (!cursor.ok()) return cursor.error();
    const bson_t* doc = nullptr;
    const bool found = mongoc_cursor_next(cursor->get(), &doc);
    if (Error err = CursorError(cursor->get())) return Failed(err);
    if (!found) return false;
    if (Error err = read(doc)) return err;
    return true;
  }
  // A find and an aggregation; `opts` (projection, sort, limit, ...) gets the
  // command options appended. Read the cursor with ForEach or ReadAll
  // (mongo/cursor.h) while this Conn lives.
  Result<Cursor> Find(std::string_view coll, const Bson& filter, Bson& opts) const;
  Result<Cursor> Aggregate(std::string_view coll, const Bson& pipeline, Bson& opts) const;

  Result<WriteReply> InsertOne(std::string_view coll, const bson_t* doc) const;
  Result<WriteReply> ReplaceOne(std::string_view coll, const Bson& filter, const bson_t* doc) const;
  Result<WriteReply> UpdateOne(std::string_view coll, const Bson& filter, const Bson& update) const;
  Result<WriteReply> UpdateMany(std::string_view coll, const Bson& filter, const Bson& update) const;
  Result<WriteReply> DeleteOne(std::string_view coll, const Bson& filter) const;
  Result<WriteReply> DeleteMany(std::string_view coll, const Bson& filter) const;

  // Notes that this operation's writes changed another record (its model
  // name and id), for the pool's change listener once the transaction
  // commits (Pool::WithTransaction). A record may be noted more than once.
  void Changed(std::string_view model, std::string_view id) const {
    changed_.push_back({std::string(model), std::string(id)});
  }

 private:
  friend class Pool;
  struct PushBack {
    const Pool* pool;
    void operator()(mongoc_client_t* client) const noexcept;
  };
  using PooledClient = std::unique_ptr<mongoc_client_t, PushBack>;

  Conn(Context ctx, PooledClient client, const std::string& database);

  // The find of FindOne and ReadOne: limit 1, the projection when given.
  Result<Cursor> FindFirst(std::string_view coll, const Bson& filter, const Bson* projection) const;

  // Runs one write on `coll` with the command options: `write(collection,
  // opts, reply, error)` is a libmongoc call such as mongoc_collection_update_one.
  template <class Write>
  Result<WriteReply> RunWrite(std::string_view coll, Write&& write) const;

  // Declared in the order of their making, so the session ends first and the
  // client goes back to the pool last.
  Context ctx_;
  PooledClient client_;
  Database database_;
  ClientSession session_;
  mutable dao::ChangedRecords changed_;
};

}  // namespace fendal::mongo
