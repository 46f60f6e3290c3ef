// Writers contending for a few shared records: 16, 64, 128 and 256 callers
// update 15 chassis and 15 teams (a chassis update moves it to another team,
// so it writes three documents) and read them, each call with a 10-second
// deadline. Each count runs twice in turn, with transactions that run again
// at once after a conflict and with the randomized back-off, side by side:
// calls per second, p50 and p99, transactions aborted per commit, and calls
// that missed their deadline (reads apart).
//
//   contention_bench [--seconds N] [mongodb-url]   (default: $FENDAL_TEST_MONGO_URL, 5 s per run)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/pool.h"
#include "util/id.h"

using namespace fendal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRecords = 15;  // of each kind
constexpr auto kDeadline = 10s;
constexpr int kCallers[] = {16, 64, 128, 256};

// Transactions begun and committed, as the driver reports the commands.
struct TransactionCount {
  // Atomic because the callers' threads run commands at the same time, and each command may report
  // here.
  std::atomic<long> begun{0}, committed{0};

  // The driver takes plain C function pointers, so both callbacks are static and get their object
  // back through the context pointer set in main.
  static void Started(const mongoc_apm_command_started_t* e, void* context) {
    auto* self = static_cast<TransactionCount*>(context);
    bson_iter_t it;
    // Only the first command of a transaction carries startTransaction, so each attempt is counted
    // once, and a transaction that runs again after a conflict counts again.
    if (bson_iter_init_find(&it, mongoc_apm_command_started_get_command(e), "startTransaction")) ++self->begun;
  }
  static void Succeeded(const mongoc_apm_command_succeeded_t* e, void* context) {
    auto* self = static_cast<TransactionCount*>(context);
    if (std::strcmp(mongoc_apm_command_succeeded_get_command_name(e), "commitTransaction") == 0) ++self->committed;
  }
};

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0, aborts_per_commit = 0;
  long write_misses = 0, read_misses = 0, failures = 0, calls = 0;
};

// Sorts the caller's vector in place and takes the element at the truncated rank. With 5 values
// and q = 0.99 the rank is 3.96, so the result is v[3], not the largest.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct Bench {
  // Declared before the pool, so it is destroyed after it: the pool's command callbacks hold a
  // pointer to these counters.
  TransactionCount transactions;
  std::unique_ptr<mongo::Pool> pool;
  std::unique_ptr<dao::ChassesDAO> chasses;
  std::unique_ptr<dao::TeamsDAO> teams;
  // Filled by main before the first Run and only read from then on, so the callers share them
  // without a lock. Each must hold kRecords ids, since Call indexes up to kRecords - 1.
  std::vector<std::string> chassis_ids, team_ids;

  // One call of a caller: a read one time in five, else an update of a
  // chassis (to another team) or of a team.
  Error Call(std::mt19937& random, bool* read) {
    // One deadline covers the whole call, so an update's read and its write share the same 10
    // seconds.
    const Context ctx = Context::Background().WithTimeout(kDeadline);
    // Of the ten values, 0 and 1 are reads, 2 to 5 update a chassis and 6 to 9 update a team: 20,
    // 40 and 40 per cent of the calls.
    const int pick = static_cast<int>(random() % 10);
    const std::string& chassis_id = chassis_ids[random() % kRecords];
    const std::string& team_id = team_ids[random() % kRecords];
    *read = pick < 2;
    if (pick == 0) return chasses->FindByID(ctx, chassis_id).error();
    if (pick == 1) return teams->FindByID(ctx, team_id).error();
    if (pick < 6) {
      auto chassis = chasses->FindByID(ctx, chassis_id);
      if (!chassis.ok()) return chassis.error();
      // The team is drawn at random, so about one time in fifteen it can be the one that already
      // owns the chassis.
      chassis->OwnerTeamID = team_id;
      chassis->Description = "moved by " + std::to_string(random());
      return chasses->Update(ctx, *chassis);
    }
    auto team = teams->FindByID(ctx, team_id);
    if (!team.ok()) return team.error();
    team->Description = "renamed by " + std::to_string(random());
    return teams->Update(ctx, *team);
  }

  Figures Run(int callers, Clock::duration length) {
    // The counters run on for the life of the process, so a run's own share is the difference from
    // these starting values.
    const long begun = transactions.begun, committed = transactions.committed;
    std::mutex mu;
    std::vector<double> millis;
    Figures f;
    const auto start = Clock::now(), until = start + length;
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        // Each thread needs its own generator, as std::mt19937 is not made for sharing. The seed
        // depends only on the caller and the number of callers, so the two runs of one count start
        // from the same random sequences.
        std::mt19937 random(static_cast<unsigned>(c * 7919 + callers));
        std::vector<double> mine;
        long write_misses = 0, read_misses = 0, failures = 0;
        // The time is checked only between calls, so a call begun just before the end still
        // finishes and is counted. The rate therefore divides by the time measured after the
        // joins, not by the requested length.
        while (Clock::now() < until) {
          bool read = false;
          const auto t0 = Clock::now();
          Error err = Call(random, &read);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          // A missed deadline is counted apart from other errors, but its duration is already in
          // the latencies, so misses pull p99 towards 10 seconds.
          if (err.Is(ErrDeadlineExceeded)) ++(read ? read_misses : write_misses);
          else if (err) ++failures;
        }
        // Callers collect into locals and merge once when they finish, so this lock adds nothing
        // to the measured calls.
        std::lock_guard lock(mu);
        millis.insert(millis.end(), mine.begin(), mine.end());
        f.write_misses += write_misses;
        f.read_misses += read_misses;
        f.failures += failures;
      });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.calls = static_cast<long>(millis.size());
    f.per_second = static_cast<double>(millis.size()) / seconds;
    f.p50_ms = Percentile(millis, 0.5);
    f.p99_ms = Percentile(millis, 0.99);
    const long commits = transactions.committed - committed;
    // Every transaction begun but not committed counts as aborted: 150 begun and 100 committed
    // give 0.50. Without a commit the figure is 0, which avoids a division by zero.
    f.aborts_per_commit = commits ? static_cast<double>(transactions.begun - begun - commits) / commits : 0;
    return f;
  }
};

void Print(const char* what, const Figures& f) {
  std::printf("  %-9s %8.1f calls/s  p50 %8.1f ms  p99 %8.1f ms  %5.2f aborts/commit  misses %4ld writes %4ld reads"
              "  %4ld other failures (%ld calls)\n",
              what, f.per_second, f.p50_ms, f.p99_ms, f.aborts_per_commit, f.write_misses, f.read_misses,
              f.failures, f.calls);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  const char* env = std::getenv("FENDAL_TEST_MONGO_URL");
  // The environment gives the default, and a URL on the command line replaces it.
  std::string url = env ? env : "";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else url = argv[i];
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: contention_bench [--seconds N] mongodb-url (or FENDAL_TEST_MONGO_URL)\n");
    return 2;
  }
  // libmongoc warns of every abort that finds its transaction already ended
  // by a conflict: thousands of lines a second here, which would bury the figures.
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  Bench b;
  mongo::CommandEvents events;
  events.started = TransactionCount::Started;
  events.succeeded = TransactionCount::Succeeded;
  events.context = &b.transactions;
  // A new id in the name gives each run of the program a database of its own, which is dropped at
  // the end.
  auto pool = mongo::Pool::New(url, "contention_bench_" + NewID(), events);
  if (!pool.ok()) {
    std::fprintf(stderr, "%s\n", pool.error().Text().c_str());
    return 1;
  }
  b.pool = std::move(pool).value();

  const Context ctx = Context::Background();
  b.chasses = mongo::NewChassesDAO(ctx, *b.pool).value();
  b.teams = mongo::NewTeamsDAO(ctx, *b.pool).value();
  for (int i = 0; i < kRecords; ++i) {
    model::Team team;
    team.Name = "team " + std::to_string(i);
    // The comma expression prints the error and then makes 1 the exit status.
    if (Error err = b.teams->Create(ctx, team)) return std::fprintf(stderr, "team: %s\n", err.Text().c_str()), 1;
    // Nothing here sets an ID beforehand, so it is read from the record after Create has
    // succeeded.
    b.team_ids.push_back(team.ID);
  }
  for (int i = 0; i < kRecords; ++i) {
    model::Chassis chassis;
    chassis.Name = "chassis " + std::to_string(i);
    // Chassis i starts with team i, so the teams have to exist first. The runs then move the
    // chassis about, and later runs continue from that state.
    chassis.OwnerTeamID = b.team_ids[static_cast<size_t>(i)];
    if (Error err = b.chasses->Create(ctx, chassis)) return std::fprintf(stderr, "chassis: %s\n", err.Text().c_str()), 1;
    b.chassis_ids.push_back(chassis.ID);
  }

  std::printf("%d chassis and %d teams shared by every caller, %d s per run, deadline %lld s\n", kRecords, kRecords,
              seconds, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count()));
  // The empty braces keep the defaults of TransactionBackoff, so the second run of each pair
  // measures the settings the type itself provides.
  const mongo::TransactionBackoff none{0ms, 0ms, 1}, backoff{};
  for (int callers : kCallers) {
    std::printf("%d callers\n", callers);
    // Changed only between runs, when Run has joined all its callers, so no call sees the setting
    // change midway.
    b.pool->SetTransactionBackoff(none);
    Figures at_once = b.Run(callers, std::chrono::seconds(seconds));
    Print("at once", at_once);
    b.pool->SetTransactionBackoff(backoff);
    Figures backed_off = b.Run(callers, std::chrono::seconds(seconds));
    Print("back-off", backed_off);
    // Each ratio is back-off divided by at once: above 1 is better for calls per second, below 1
    // is better for latencies and aborts. With no aborts in the first run the last ratio prints as
    // 0.
    std::printf("  ratio     %8.2fx calls/s  p50 %7.2fx     p99 %7.2fx     aborts/commit %.2fx\n",
                backed_off.per_second / at_once.per_second, backed_off.p50_ms / at_once.p50_ms,
                backed_off.p99_ms / at_once.p99_ms,
                at_once.aborts_per_commit > 0 ? backed_off.aborts_per_commit / at_once.aborts_per_commit : 0.0);
  }
  auto conn = b.pool->Acquire(ctx);
  if (conn.ok()) mongoc_database_drop_with_opts(conn->database(), nullptr, nullptr);
  return 0;
}
