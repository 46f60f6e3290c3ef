#pragma once
// The client pool: the one long-lived MongoDB object, shared by every
// request. Each operation pops a client of its own (a Conn) and gives it back
// when done, since a client and everything made from it serve one thread at
// a time.
#include <functional>
#include <memory>
#include <string>

#include "dao/changed_records.h"
#include "mongo/conn.h"
#include "mongo/handles.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

class Pool {
 public:
  // A pool for the connection string `uri` whose clients work on the
  // database `database`. Fails when libmongoc refuses the string; no server
  // is contacted yet.
  static Result<std::unique_ptr<Pool>> New(const std::string& uri, std::string database);

  // The libmongoc pool, for settings that must come before the first client
  // is popped (command monitoring).
  mongoc_client_pool_t* get() const { return pool_.get(); }
  const std::string& database() const { return database_; }

  // A client for one operation outside any transaction. Waits while every
  // client is in use (up to the connection string's waitQueueTimeoutMS).
  Result<Conn> Acquire(const Context& ctx) const;

  // Runs `fn` in a new session and transaction on one client, with write
  // concern "majority", as the drivers' convenient transaction API defines:
  // an error of `fn` labelled transient runs `fn` again in a new transaction,
  // an unknown commit result runs the commit again, within libmongoc's limit
  // of 120 seconds; so `fn` must give the same result when run twice. Every
  // run gets `ctx` (deadline and cancellation kept). An error of `fn` aborts
  // the transaction and is returned as it is, keeping its identity; a failed
  // commit returns the commit's error. The session ends on every path.
  Error WithTransaction(const Context& ctx, const std::function<Error(const Conn&)>& fn) const;

  // Hears, after each commit of WithTransaction and once the client is back
  // in the pool, of the records the transaction noted changed
  // (Conn::Changed); its error is then WithTransaction's. Set before the
  // first write.
  void SetChangeListener(dao::ChangeListener listener) { listener_ = std::move(listener); }

 private:
  Pool(ClientPool pool, std::string database) : pool_(std::move(pool)), database_(std::move(database)) {}

  // The end of a committed transaction: `conn` goes back to the pool, then
  // the listener hears of its changes.
  Error Committed(const Context& ctx, Conn conn) const;

  ClientPool pool_;
  std::string database_;
  dao::ChangeListener listener_;
};

}  // namespace fendal::mongo
