#include "mongo/pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

#include "log/expected_warning.h"
#include "mongo/storage_logger.h"
#include "util/before_blocking.h"

namespace fendal::mongo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The drivers' limit on running a transaction again.
constexpr auto kTransactionLimit = std::chrono::seconds(120);
// How often a wait for a usable server looks at the client's view of the
// servers again (only while no topology event has told of one).
constexpr auto kServerCheck = milliseconds(50);
// The longest single wait for a client: a far time point is no timeout the
// system takes.
constexpr auto kLongestWait = std::chrono::hours(1);
// The server error of a command that ran out of its maxTimeMS.
constexpr uint32_t kMaxTimeMSExpired = 50;
// How long libmongoc's own server selection may wait. Nothing ends it early,
// and it runs where no operation waited for a server first: in the retry of
// a command that failed, in an abort. Operations wait for a server before
// that (AwaitServer), as long as the location's serverSelectionTimeoutMS.
constexpr int32_t kDriverSelectionMs = 250;
constexpr int32_t kDefaultSelectionMs = 30000;
// An abort, even after the operation's end: a transaction left open holds
// what it wrote against every other writer until the server drops it.
constexpr auto kAbortLimit = milliseconds(500);
// The cut-off transactions remembered at most (the oldest go first; the
// server drops them after its transaction lifetime anyway), and how long
// after the first kill of one the second goes.
constexpr size_t kMostCutOff = 10000;
constexpr auto kSecondKill = std::chrono::seconds(1);

// The answers the server gave to aborts on this thread: an abort it answered
// (also with an error) ended the transaction there; libmongoc ignores the
// outcome, its command events tell it.
thread_local uint64_t abort_answers = 0;

Clock::time_point Earliest(Clock::time_point t, const Context& ctx) {
  auto deadline = ctx.Deadline();
  return deadline && *deadline < t ? *deadline : t;
}

// A server of this type can take the operation; a secondary only a read
// that the read preference lets go to one.
bool Usable(const mongoc_server_description_t* server, bool for_writes, bool secondaries_ok) {
  const char* type = mongoc_server_description_type(server);
  for (const char* usable : {"Standalone", "Mongos", "RSPrimary", "LoadBalancer"})
    if (std::strcmp(type, usable) == 0) return true;
  return !for_writes && secondaries_ok && std::strcmp(type, "RSSecondary") == 0;
}

bool AnyUsable(mongoc_server_description_t** servers, size_t n, bool for_writes, bool secondaries_ok) {
  bool usable = false;
  for (size_t i = 0; i < n && !usable; ++i) usable = Usable(servers[i], for_writes, secondaries_ok);
  mongoc_server_descriptions_destroy_all(servers, n);
  return usable;
}

Clock::duration Jittered(Clock::duration d) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::duration_cast<Clock::duration>(d * std::uniform_real_distribution<double>(0, 1)(random));
}

bool HasLabel(const bson_t* reply, const char* label) { return reply && mongoc_error_has_label(reply, label); }

// The failure of a command came from the server's reply (rather than from
// the connection, or from no server to send it to).
bool Answered(const bson_error_t& e) { return e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_WRITE_CONCERN; }

}  // namespace

const log::Logger& StorageLogger() {
  static const log::Logger logger = log::Component("Mongo");
  return logger;
}

void Conn::PushBack::operator()(mongoc_client_t* client) const noexcept { pool->Release(client); }

Pool::Pool(ClientPool pool, std::string database, const mongoc_uri_t* uri, int32_t selection_ms,
           CommandEvents events)
    : events_(events),
      secondaries_ok_(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(uri)) != MONGOC_READ_PRIMARY),
      pool_(std::move(pool)),
      database_(std::move(database)),
      wait_queue_timeout_(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS, 0)),
      selection_timeout_(selection_ms) {}

void Pool::TopologyChanged(const mongoc_apm_topology_changed_t* event) {
  auto* pool = static_cast<Pool*>(mongoc_apm_topology_changed_get_context(event));
  const mongoc_topology_description_t* topology = mongoc_apm_topology_changed_get_new_description(event);
  size_t n = 0;
  mongoc_server_description_t** servers = mongoc_topology_description_get_servers(topology, &n);
  bool writable = false, readable = false;
  for (size_t i = 0; i < n; ++i) {
    writable = writable || Usable(servers[i], true, pool->secondaries_ok_);
    readable = readable || Usable(servers[i], false, pool->secondaries_ok_);
  }
  mongoc_server_descriptions_destroy_all(servers, n);
  pool->writable_ = writable;
  pool->readable_ = readable;
}

bool Pool::ServerKnown(mongoc_client_t* client, bool for_writes) const {
  // The events tell when a server is known; while none is, the client's own
  // view is asked, so an event that came late only costs that look.
  if (for_writes ? writable_ : readable_) return true;
  size_t n = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(client, &n);
  return AnyUsable(servers, n, for_writes, secondaries_ok_);
}

Result<std::unique_ptr<Pool>> Pool::New(const std::string& uri, std::string database, CommandEvents events) {
  static std::once_flag init;
  std::call_once(init, mongoc_init);
  bson_error_t e;
  Uri parsed(mongoc_uri_new_with_error(uri.c_str(), &e));
  if (!parsed) return Error::New(e.message);
  const int32_t selection_ms =
      mongoc_uri_get_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultSelectionMs);
  if (selection_ms > kDriverSelectionMs)
    mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDriverSelectionMs);
  // libmongoc destroys the idle clients beyond minPoolSize, while a client's
  // connections keep the state of its holders: every client is kept instead
  // (at most maxPoolSize).
  if (mongoc_uri_has_option(parsed.get(), MONGOC_URI_MINPOOLSIZE))
    mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_MINPOOLSIZE, 0);
  ClientPool pool(mongoc_client_pool_new(parsed.get()));
  if (!pool) return Error::New("the MongoDB client options are not valid");
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  std::unique_ptr<Pool> made(new Pool(std::move(pool), std::move(database), parsed.get(), selection_ms, events));
  // Before the first client is popped, as libmongoc requires; it takes them
  // once, with one context for all: the pool, which passes command events on.
  ApmCallbacks callbacks(mongoc_apm_callbacks_new());
  mongoc_apm_set_topology_changed_cb(callbacks.get(), TopologyChanged);
  if (events.started)
    mongoc_apm_set_command_started_cb(callbacks.get(), [](const mongoc_apm_command_started_t* event) {
      const auto& e = static_cast<Pool*>(mongoc_apm_command_started_get_context(event))->events_;
      e.started(event, e.context);
    });
  mongoc_apm_set_command_succeeded_cb(callbacks.get(), [](const mongoc_apm_command_succeeded_t* event) {
    if (std::strcmp(mongoc_apm_command_succeeded_get_command_name(event), "abortTransaction") == 0) ++abort_answers;
    const auto& e = static_cast<Pool*>(mongoc_apm_command_succeeded_get_context(event))->events_;
    if (e.succeeded) e.succeeded(event, e.context);
  });
  mongoc_apm_set_command_failed_cb(callbacks.get(), [](const mongoc_apm_command_failed_t* event) {
    if (std::strcmp(mongoc_apm_command_failed_get_command_name(event), "abortTransaction") == 0) {
      bson_error_t error;
      mongoc_apm_command_failed_get_error(event, &error);
      if (Answered(error)) ++abort_answers;
    }
    const auto& e = static_cast<Pool*>(mongoc_apm_command_failed_get_context(event))->events_;
    if (e.failed) e.failed(event, e.context);
  });
  if (!mongoc_client_pool_set_apm_callbacks(made->pool_.get(), callbacks.get(), made.get()))
    return Error::New("cannot set the MongoDB client pool's monitoring callbacks");
  return made;
}

Result<mongoc_client_t*> Pool::Pop(const Context& ctx) const {
  const auto give_up = wait_queue_timeout_.count() > 0 ? Clock::now() + wait_queue_timeout_ : Clock::time_point::max();
  // Ends the wait below at the context's cancellation; registered only once
  // a wait is needed, and let go after the lock.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    returned_.notify_all();
  };
  std::optional<OnCancel<decltype(wake)>> woken;
  std::unique_lock lock(mu_);
  while (true) {
    if (Error err = ctx.Err()) {
      // A client this waiter was woken for goes to the next one.
      if (woken) returned_.notify_one();
      return err;
    }
    const uint64_t seen = returns_;
    lock.unlock();
    mongoc_client_t* client = mongoc_client_pool_try_pop(pool_.get());
    lock.lock();
    if (client) {
      auto& holder = holders_[client];
      if (!holder) {
        holder = std::make_unique<ClientHolder>();
        holder->client = client;
        BindConnections(holder.get());
      }
      holder->ctx = ctx;
      return client;
    }
    const auto now = Clock::now();
    if (now >= give_up) return Error::New("timed out waiting for a MongoDB client of the pool");
    if (!woken) {
      lock.unlock();
      BeforeBlocking();
      woken.emplace(ctx, wake);
      lock.lock();
      continue;  // a client may have come back meanwhile
    }
    returned_.wait_until(lock, Earliest(std::min(now + kLongestWait, give_up), ctx),
                         [&] { return returns_ != seen || ctx.Done(); });
  }
}

void Pool::Release(mongoc_client_t* client) const {
  {
    std::lock_guard lock(mu_);
    holders_.at(client)->ctx = Context::Background();
    mongoc_client_pool_push(pool_.get(), client);
    ++returns_;
  }
  returned_.notify_one();
}

Error Pool::AwaitServer(const Context& ctx, mongoc_client_t* client, bool for_writes) const {
  const auto give_up = Clock::now() + selection_timeout_;
  // Short waits first: at start-up the first scan is only a round trip away.
  auto pause = milliseconds(1);
  while (!ServerKnown(client, for_writes)) {
    if (Error err = ctx.Err()) return err;
    const auto now = Clock::now();
    if (now >= give_up) return Error::New("No suitable servers found: `serverSelectionTimeoutMS` expired");
    // One waiter at a time asks libmongoc's own selection, which has the
    // monitor check the servers at once rather than at its next heartbeat,
    // and waits for it up to kDriverSelectionMs; the others look on.
    if (!scouting_.exchange(true)) {
      BeforeBlocking();
      bson_error_t e;
      mongoc_server_description_destroy(mongoc_client_select_server(client, for_writes, nullptr, &e));
      scouting_ = false;
      continue;
    }
    (void)ctx.WaitUntil(std::min(now + pause, give_up));  // checked above
    pause = std::min(pause * 2, kServerCheck);
  }
  return {};
}

Result<Conn> Pool::Hold(const Context& ctx, bool for_writes) const {
  // Every operation starts here. A lent thread hands on what it was lent
  // where the operation first waits: for a client, a server, a connection or
  // the server's answer (mongo/deadline_stream.cpp), so that a call's
  // command goes out before its thread wakes another.
  auto client = Pop(ctx);
  if (!client.ok()) return client.error();
  Conn conn(ctx, Conn::PooledClient(*client, Conn::PushBack{this}), database_);
  if (Error err = AwaitServer(ctx, *client, for_writes)) return err;
  // The first operation to find the primary again ends what an outage cut
  // off, before its own work, so that its writes and the others' meet none
  // of it.
  if (any_cut_off_.load(std::memory_order_relaxed) && writable_ && !ending_cut_off_.exchange(true)) {
    EndCutOff(*client);
    ending_cut_off_ = false;
  }
  return conn;
}

Result<Conn> Pool::Acquire(const Context& ctx) const { return Hold(ctx, false); }

bool Pool::Abort(Conn& conn) const {
  mongoc_client_session_t* session = conn.session();
  if (!mongoc_client_session_in_transaction(session)) return true;
  // Nothing of it went out yet: libmongoc ends it without a word.
  if (mongoc_client_session_get_transaction_state(session) == MONGOC_TRANSACTION_STARTING) {
    mongoc_client_session_abort_transaction(session, nullptr);
    return true;
  }
  if (!ServerKnown(conn.client(), true)) {
    CutOff(conn);
    return false;
  }
  ClientHolder* holder = nullptr;
  {
    std::lock_guard lock(mu_);
    holder = holders_.at(conn.client()).get();
  }
  const uint64_t answers = abort_answers;
  Context call = std::exchange(holder->ctx, Context::Background().WithTimeout(kAbortLimit));
  {
    // The server ends a transaction whose command it refused (a conflict, a
    // duplicate key): libmongoc's warning that the abort found it so is no
    // news. Any other failing abort keeps its warning.
    log::ExpectedWarning ended("Error in abortTransaction: ", "has been aborted");
    mongoc_client_session_abort_transaction(session, nullptr);
  }
  holder->ctx = std::move(call);
  if (abort_answers != answers) return true;
  CutOff(conn);
  bson_error_t e;
  conn.session_ = ClientSession(mongoc_client_start_session(conn.client(), nullptr, &e));
  return conn.session_ != nullptr;
}

void Pool::CutOff(const Conn& conn) const {
  model::BsonDoc lsid(bson_copy(mongoc_client_session_get_lsid(conn.session())));
  {
    std::lock_guard lock(cut_off_mu_);
    if (cut_off_.size() >= kMostCutOff) cut_off_.erase(cut_off_.begin());
    cut_off_.push_back({++cut_off_seq_, std::move(lsid), std::nullopt});
  }
  any_cut_off_ = true;
  // The session leaves with the client's others: none of them is used again
  // or ended with a command that would wait for a server.
  mongoc_client_reset(conn.client());
}

void Pool::EndCutOff(mongoc_client_t* client) const {
  const auto now = Clock::now();
  // Those not killed yet, and those killed a while ago (for the second time).
  auto due = [&](const CutOffSession& c) { return !c.killed || now - *c.killed >= kSecondKill; };
  Bson command;
  size_t sent = 0, first = 0;
  uint64_t last = 0;
  {
    std::lock_guard lock(cut_off_mu_);
    command.Array("killSessions", [&](BsonArray& sessions) {
      for (const CutOffSession& c : cut_off_) {
        if (!due(c)) continue;
        sessions.Document(c.lsid.get());
        ++sent;
        first += c.killed ? 0 : 1;
      }
    });
    if (!cut_off_.empty()) last = cut_off_.back().seq;
  }
  // An empty list would kill every session of the user, other processes'
  // too.
  if (sent == 0 || command.Check()) return;
  ClientHolder* holder = nullptr;
  {
    std::lock_guard lock(mu_);
    holder = holders_.at(client).get();
  }
  Context call = std::exchange(holder->ctx, Context::Background().WithTimeout(kAbortLimit));
  Bson reply;
  bson_error_t e;
  const bool killed = mongoc_client_command_simple(client, "admin", command.get(), nullptr, reply.ResetForReply(), &e);
  holder->ctx = std::move(call);
  // Refused by the server: nothing more to do than its transaction lifetime
  // will. Not heard: again at the next operation.
  const bool refused = !killed && Answered(e);
  if (!killed) {
    StorageLogger().WithField("error", std::string(e.message)).Warning("Failed ending transactions cut off from MongoDB");
    if (!refused) return;
  } else if (first > 0) {
    StorageLogger().WithField("transactions", static_cast<int64_t>(first)).Info("Ended transactions cut off from MongoDB");
  }
  std::lock_guard lock(cut_off_mu_);
  std::erase_if(cut_off_, [&](CutOffSession& c) {
    if (c.seq > last || !due(c)) return false;  // not among those sent
    if (refused || c.killed) return true;
    c.killed = now;
    return false;
  });
  any_cut_off_ = !cut_off_.empty();
}

Error Pool::WithTransaction(const Context& ctx, const std::function<Error(const Conn&)>& fn) const {
  auto conn = Hold(ctx, true);
  if (!conn.ok()) return conn.error();
  bson_error_t e;
  conn->session_ = ClientSession(mongoc_client_start_session(conn->client(), nullptr, &e));
  if (!conn->session_) return conn->Failure(e);

  WriteConcern majority(mongoc_write_concern_new());
  mongoc_write_concern_set_wmajority(majority.get(), 0);
  const auto give_up = Earliest(Clock::now() + kTransactionLimit, ctx);
  Error last;  // of the run before, when it was transient
  for (int retries = 0;; ++retries) {
    if (retries > 0) {
      if (backoff_.initial.count() > 0) {
        const double grown = static_cast<double>(backoff_.initial.count()) * std::pow(backoff_.growth, retries - 1);
        const auto wait = Jittered(milliseconds(static_cast<int64_t>(std::min<double>(grown, backoff_.max.count()))));
        // No time for another run: the conflict is the answer.
        if (Clock::now() + wait >= give_up) return last;
        (void)ctx.WaitUntil(Clock::now() + wait);  // checked below
      }
      if (Error err = ctx.Err()) return err;
      if (Clock::now() >= give_up) return last;
      if (Error err = AwaitServer(ctx, conn->client(), true)) return err;
    }

    TransactionOpts opts(mongoc_transaction_opts_new());
    mongoc_transaction_opts_set_write_concern(opts.get(), majority.get());
    if (auto deadline = ctx.Deadline()) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      mongoc_transaction_opts_set_max_commit_time_ms(opts.get(), std::max<int64_t>(left, 1));
    }
    if (!mongoc_client_session_start_transaction(conn->session(), opts.get(), &e)) return conn->Failure(e);
    conn->changed_.clear();  // what an aborted run noted was never written

    Error err = ctx.Err();
    if (!err) err = fn(*conn);
    if (err) {
      const bool usable = Abort(*conn);
      if (!IsTransientTransactionError(err) || !usable) return err;
      last = err;
      continue;
    }
    // The commit: an unknown result is committed again at once; a transient
    // failure runs the whole transaction again. One the server never
    // answered may not have reached it: the transaction is cut off.
    while (true) {
      Bson reply;
      if (mongoc_client_session_commit_transaction(conn->session(), reply.ResetForReply(), &e))
        return Committed(ctx, std::move(*conn));
      Error failed = conn->Failure(e, reply.get());
      const bool answered = Answered(e);
      // The commit may have been applied: the listener hears of the changes all the same.
      if (ctx.Done() || Clock::now() >= give_up) {
        if (!answered) CutOff(*conn);
        return Uncertain(ctx, std::move(*conn), failed);
      }
      if (HasLabel(reply.get(), "UnknownTransactionCommitResult") && e.code != kMaxTimeMSExpired) {
        if (Error err = AwaitServer(ctx, conn->client(), true)) {
          CutOff(*conn);
          return Uncertain(ctx, std::move(*conn), err);
        }
        continue;
      }
      if (!HasLabel(reply.get(), "TransientTransactionError")) {
        if (!answered) CutOff(*conn);
        return Uncertain(ctx, std::move(*conn), failed);
      }
      last = failed;
      break;
    }
  }
}

Error Pool::Committed(const Context& ctx, Conn conn, bool even_unchanged) const {
  dao::ChangedRecords changed = std::move(conn.changed_);
  { Conn done = std::move(conn); }
  if (!listener_ || (changed.empty() && !even_unchanged)) return {};
  return listener_(ctx, changed);
}

Error Pool::Uncertain(const Context& ctx, Conn conn, Error failed) const {
  (void)Committed(ctx, std::move(conn), /*even_unchanged=*/true);
  return failed;
}

}  // namespace fendal::mongo
