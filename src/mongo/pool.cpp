#include "mongo/pool.h"

#include <mutex>

#include "mongo/storage_logger.h"

namespace fendal::mongo {
namespace {

// One run of a transaction's callback.
struct Attempt {
  const std::function<Error(const Conn&)>* fn;
  const Conn* conn;
  Error err;
};

// The callback libmongoc runs, once per attempt. A failure hands its text to
// the driver and, when it is transient, the label that makes the driver run
// the callback again.
bool RunAttempt(mongoc_client_session_t*, void* p, bson_t** reply, bson_error_t* error) {
  auto* a = static_cast<Attempt*>(p);
  a->err = a->conn->ctx().Err();
  if (!a->err) a->err = (*a->fn)(*a->conn);
  if (!a->err) return true;
  bson_set_error(error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "%s", a->err.Text().c_str());
  // The driver takes the reply and destroys it.
  if (IsTransientTransactionError(a->err))
    *reply = BCON_NEW("errorLabels", "[", BCON_UTF8("TransientTransactionError"), "]");
  return false;
}

}  // namespace

const log::Logger& StorageLogger() {
  static const log::Logger logger = log::Component("Mongo");
  return logger;
}

Result<std::unique_ptr<Pool>> Pool::New(const std::string& uri, std::string database) {
  static std::once_flag init;
  std::call_once(init, mongoc_init);
  bson_error_t e;
  Uri parsed(mongoc_uri_new_with_error(uri.c_str(), &e));
  if (!parsed) return Error::New(e.message);
  ClientPool pool(mongoc_client_pool_new(parsed.get()));
  if (!pool) return Error::New("the MongoDB client options are not valid");
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  return std::unique_ptr<Pool>(new Pool(std::move(pool), std::move(database)));
}

Result<Conn> Pool::Acquire(const Context& ctx) const {
  if (Error err = ctx.Err()) return err;
  mongoc_client_t* client = mongoc_client_pool_pop(pool_.get());
  if (!client) return Error::New("timed out waiting for a MongoDB client of the pool");
  return Conn(ctx, Conn::PooledClient(client, Conn::PushBack{pool_.get()}), database_);
}

Error Pool::WithTransaction(const Context& ctx, const std::function<Error(const Conn&)>& fn) const {
  auto conn = Acquire(ctx);
  if (!conn.ok()) return conn.error();
  bson_error_t e;
  conn->session_ = ClientSession(mongoc_client_start_session(conn->client(), nullptr, &e));
  if (!conn->session_) return DriverError(e);

  WriteConcern majority(mongoc_write_concern_new());
  mongoc_write_concern_set_wmajority(majority.get(), 0);
  TransactionOpts opts(mongoc_transaction_opts_new());
  mongoc_transaction_opts_set_write_concern(opts.get(), majority.get());

  Attempt attempt{&fn, &*conn, {}};
  Bson reply;
  if (mongoc_client_session_with_transaction(conn->session(), RunAttempt, opts.get(), &attempt, reply.ResetForReply(),
                                             &e))
    return Committed(ctx, std::move(*conn));
  if (attempt.err) return attempt.err;
  return DriverError(e, reply.get());
}

Error Pool::Committed(const Context& ctx, Conn conn) const {
  dao::ChangedRecords changed = std::move(conn.changed_);
  { Conn done = std::move(conn); }
  if (!listener_ || changed.empty()) return {};
  return listener_(ctx, changed);
}

}  // namespace fendal::mongo
