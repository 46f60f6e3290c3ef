#pragma once
// The client pool: the one long-lived MongoDB object, shared by every
// request. Each operation pops a client of its own (a Conn) and gives it back
// when done, since a client and everything made from it serve one thread at
// a time.
//
// Every wait of an operation ends at its context's deadline or cancellation:
// for a client of the pool, for a server to send it to, and on the client's
// connections (mongo/deadline_stream.h), writes and commits included.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dao/changed_records.h"
#include "model/bson_codec.h"
#include "mongo/conn.h"
#include "mongo/deadline_stream.h"
#include "mongo/handles.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// How long a transaction waits before it runs again after a transient
// error: a random share of min(initial * growth^(retries - 1), max), so that
// writers that conflicted do not meet again at once. Zero `initial`: no wait.
struct TransactionBackoff {
  std::chrono::milliseconds initial{5};
  std::chrono::milliseconds max{500};
  double growth = 1.5;
};

// What hears of the commands of a pool's clients (the command monitor, a
// test), each callback optional and given `context`, which must outlive the
// pool: its destruction still sends commands.
struct CommandEvents {
  void (*started)(const mongoc_apm_command_started_t* event, void* context) = nullptr;
  void (*succeeded)(const mongoc_apm_command_succeeded_t* event, void* context) = nullptr;
  void (*failed)(const mongoc_apm_command_failed_t* event, void* context) = nullptr;
  void* context = nullptr;
};

class Pool {
 public:
  // A pool for the connection string `uri` whose clients work on the
  // database `database`, with `events` told of their commands. Fails when
  // libmongoc refuses the string; no server is contacted yet.
  static Result<std::unique_ptr<Pool>> New(const std::string& uri, std::string database, CommandEvents events = {});

  // The libmongoc pool. Its monitoring callbacks are the pool's own.
  mongoc_client_pool_t* get() const { return pool_.get(); }
  const std::string& database() const { return database_; }

  // A client for one operation outside any transaction. Waits while every
  // client is in use (up to the connection string's waitQueueTimeoutMS), and
  // while no server that could answer a read is known (up to its
  // serverSelectionTimeoutMS); the context's error once it is done.
  Result<Conn> Acquire(const Context& ctx) const;

  // Runs `fn` in a new session and transaction on one client, with write
  // concern "majority", as the drivers' convenient transaction API defines:
  // an error of `fn` or of the commit labelled transient runs `fn` again in
  // a new transaction, after a back-off (TransactionBackoff), and an unknown
  // commit result runs the commit again, for at most 120 seconds and never
  // past the context's deadline; so `fn` must give the same result when run
  // twice. The commit carries what is left of the deadline as its time limit.
  // Every run gets `ctx`. An error of `fn` aborts the transaction and is
  // returned as it is, keeping its identity; a failed commit returns the
  // commit's error; the context's error once it is done. The session ends on
  // every path.
  Error WithTransaction(const Context& ctx, const std::function<Error(const Conn&)>& fn) const;

  // Hears, after each commit of WithTransaction and once the client is back
  // in the pool, of the records the transaction noted changed
  // (Conn::Changed); its error is then WithTransaction's. After a commit
  // whose outcome is unknown it hears all the same, also of no record, and
  // the commit's error is the answer. Set before the first write.
  void SetChangeListener(dao::ChangeListener listener) { listener_ = std::move(listener); }
  // For the contention benchmark, which compares back-offs in one run.
  void SetTransactionBackoff(TransactionBackoff backoff) { backoff_ = backoff; }

 private:
  friend class Conn;
  Pool(ClientPool pool, std::string database, const mongoc_uri_t* uri, int32_t selection_ms, CommandEvents events);

  // Whether a server that the operation can be sent to now is known, so that
  // libmongoc's own server selection, which nothing can end early, will not
  // wait. Reads may go to secondaries when the read preference allows them.
  bool ServerKnown(mongoc_client_t* client, bool for_writes) const;
  static void TopologyChanged(const mongoc_apm_topology_changed_t* event);

  // A client held for `ctx`, once a server it can use is known.
  Result<Conn> Hold(const Context& ctx, bool for_writes) const;
  Result<mongoc_client_t*> Pop(const Context& ctx) const;
  Error AwaitServer(const Context& ctx, mongoc_client_t* client, bool for_writes) const;
  void Release(mongoc_client_t* client) const;
  // Ends the transaction of a run that failed, within a moment of its own.
  // With no server known, an abort would wait for libmongoc's server
  // selection, which nothing ends early; and an abort the server never
  // answered ended nothing there. Either way the transaction is left cut off
  // (CutOff). Gives whether another run may follow, on the session `conn`
  // holds then (a new one after a cut-off with a server known).
  bool Abort(Conn& conn) const;

  // A transaction the server may still hold (its statements may even reach
  // the server after the outage that cut them off), which holds what it
  // wrote against every other writer until the server's transaction
  // lifetime ends (a minute by default): its session is remembered and
  // forgotten by the client (never used again, nor ended as it is
  // destroyed), and its transaction is ended by killSessions once the
  // server answers again (EndCutOff).
  void CutOff(const Conn& conn) const;
  // Kills the sessions of the cut-off transactions, within a moment of its
  // own, on the client of the operation about to start; each is killed
  // again a second later, for statements of it that the server was still
  // to run. Those the server takes leave the list.
  void EndCutOff(mongoc_client_t* client) const;

  // Before the pool: its destruction still sends commands on the clients,
  // and its monitor reports on the servers until it ends.
  const CommandEvents events_;
  const bool secondaries_ok_;  // reads may go to secondaries
  // What the monitor's latest view of the servers holds: a server for
  // writes, one for reads. Kept from libmongoc's topology events, so that
  // the check before every operation copies no server descriptions.
  std::atomic<bool> writable_{false}, readable_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable returned_;
  mutable uint64_t returns_ = 0;
  mutable std::unordered_map<mongoc_client_t*, std::unique_ptr<ClientHolder>> holders_;
  mutable std::atomic<bool> scouting_{false};  // a waiter asks libmongoc for a server

  // The sessions of cut-off transactions, oldest first, and when each was
  // first killed.
  struct CutOffSession {
    uint64_t seq;
    model::BsonDoc lsid;
    std::optional<std::chrono::steady_clock::time_point> killed;
  };
  mutable std::mutex cut_off_mu_;
  mutable std::vector<CutOffSession> cut_off_;
  mutable uint64_t cut_off_seq_ = 0;
  mutable std::atomic<bool> any_cut_off_{false};
  mutable std::atomic<bool> ending_cut_off_{false};  // one operation at a time kills them

  // The end of a committed transaction: `conn` goes back to the pool, then
  // the listener hears of its changes (of none only when `even_unchanged`).
  Error Committed(const Context& ctx, Conn conn, bool even_unchanged = false) const;
  // The end of a transaction whose commit failed without saying that nothing
  // was written: the listener hears of its changes as after a commit, even
  // when it noted none (the records the caller wrote itself may have
  // changed), and the commit's error is the answer.
  Error Uncertain(const Context& ctx, Conn conn, Error failed) const;

  ClientPool pool_;
  std::string database_;
  dao::ChangeListener listener_;
  std::chrono::milliseconds wait_queue_timeout_{0};
  std::chrono::milliseconds selection_timeout_{0};
  TransactionBackoff backoff_;
};

}  // namespace fendal::mongo
