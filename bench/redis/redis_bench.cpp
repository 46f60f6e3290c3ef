// The record cache at the data-access level, side by side in one run: a
// device found by id through the caching wrapper with its copy in Redis,
// against the same look-up without the cache (the MongoDB mapper's read), and
// against the one HGETALL the cached look-up sends, issued directly (through
// our client, and through a plain blocking hiredis connection), and the
// copy's decoding alone. Rounds of the four alternate, so all meet the same
// machine. Then the Redis pool's
// statistics.
//
//   redis_bench [--rounds N]
//
// Locations: FENDAL_TEST_REDIS_URL and FENDAL_TEST_MONGO_URL (scripts/lib/servers.sh:
// `source scripts/lib/servers.sh; start_test_servers`). The MongoDB side is
// the project's own wire-protocol test server, so the uncached figure shows
// what a round trip to a store costs here rather than a MongoDB server's speed.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "log/logger.h"
#include "model/inventory.h"
#include "mongo/pool.h"
#include "odm/mongo.h"
#include "redis/caching_daos.h"
#include "redis/client.h"
#include "redis/hash_codec.h"
#include "redis/keys.h"
#include "support/fake_records.h"
#include "util/handle.h"
#include "util/id.h"
#include "util/url.h"

namespace {

using namespace fendal;
using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Devices read by id through the mapper; nothing else is needed here.
class MapperDevices final : public metricstest::FakeDevicesDAO {
 public:
  explicit MapperDevices(const mongo::Pool& pool) : pool_(pool) {}
  Result<model::Device> FindByID(const Context& ctx, const std::string& id) override {
    auto conn = pool_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    model::Device d;
    if (Error err = odm::mongo::FindByID(*conn, d, id)) return err;
    return d;
  }
  Error Create(const Context& ctx, model::Device& d) override {
    return pool_.WithTransaction(ctx, [&](const mongo::Conn& conn) { return odm::mongo::Create(conn, d); });
  }

 private:
  const mongo::Pool& pool_;
};

// A device as the platform stores one: texts, addresses, a map and times.
model::Device SampleDevice() {
  model::Device d;
  d.Name = "edge-node-17";
  d.AgentID = "agent-" + NewID();
  d.SerialNumber = "SN-" + NewID();
  d.Manufacturer = "Raspberry Pi Ltd";
  d.Model = "Raspberry Pi 4 Model B Rev 1.4";
  d.DebHostArch = "arm64";
  d.LastHostname = "edge-node-17.lan";
  d.LastIpAddr = "192.168.20.17";
  d.MacAddrs = std::vector<std::string>{"dc:a6:32:01:02:03", "dc:a6:32:01:02:04"};
  d.MacAddrByInterface = std::map<std::string, std::string>{{"eth0", "dc:a6:32:01:02:03"}, {"wlan0", "dc:a6:32:01:02:04"}};
  d.Ipv4AddrByInterface = std::map<std::string, std::string>{{"eth0", "192.168.20.17"}};
  d.UUID = NewID();
  d.Description = "Rack 4, shelf 2";
  return d;
}

struct Timing {
  const char* name;
  std::function<bool()> op;
  std::vector<double> us;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5000;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(10, std::atoi(argv[i + 1]));
  const char* redis_url = std::getenv("FENDAL_TEST_REDIS_URL");
  const char* mongo_url = std::getenv("FENDAL_TEST_MONGO_URL");
  if (!redis_url || !mongo_url) {
    std::fprintf(stderr, "FENDAL_TEST_REDIS_URL and FENDAL_TEST_MONGO_URL must be set\n");
    return 2;
  }
  log::SetLevel(log::Level::Warning);
  const Context ctx = Context::Background();

  auto redis = redis::OpenRedisClient(ctx, redis_url);
  auto pool = mongo::Pool::New(mongo_url, "fendal_bench_" + NewID());
  if (!redis.ok() || !pool.ok()) {
    std::fprintf(stderr, "cannot reach the servers\n");
    return 1;
  }
  MapperDevices uncached(**pool);
  redis::RedisDevicesDAO cached(redis->get(), std::make_unique<MapperDevices>(**pool));

  model::Device device = SampleDevice();
  if (Error err = uncached.Create(ctx, device)) {
    std::fprintf(stderr, "cannot store the device: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string key = redis::KeyForModel("device", device.ID);
  // The copy is written once; the benchmark keeps it alive.
  if (!cached.FindByID(ctx, device.ID).ok()) return 1;

  // A plain blocking hiredis connection to the same server and database.
  auto url = util::ParseURL(redis_url);
  const size_t colon = url.ok() ? url->host.rfind(':') : std::string::npos;
  if (colon == std::string::npos) {
    std::fprintf(stderr, "not a Redis URL: %s\n", redis_url);
    return 1;
  }
  Handle<redisContext, redisFree> plain(
      redisConnect(url->host.substr(0, colon).c_str(), std::atoi(url->host.c_str() + colon + 1)));
  const std::string db = url->path.size() > 1 ? url->path.substr(1) : "0";
  if (!plain || plain->err || !Handle<void, freeReplyObject>(redisCommand(plain.get(), "SELECT %s", db.c_str()))) {
    std::fprintf(stderr, "cannot reach Redis with hiredis\n");
    return 1;
  }

  const redis::Reply copy = *redis->get()->Do(ctx, {"HGETALL", key});
  std::vector<Timing> timings = {
      {"FindByID, cached (one HGETALL + decode)", [&] { return cached.FindByID(ctx, device.ID).ok(); }, {}},
      {"HGETALL issued directly", [&] { return redis->get()->Do(ctx, {"HGETALL", key}).ok(); }, {}},
      {"HGETALL through hiredis, blocking",
       [&] {
         Handle<void, freeReplyObject> reply(redisCommand(plain.get(), "HGETALL %b", key.data(), key.size()));
         return reply && static_cast<redisReply*>(reply.get())->type == REDIS_REPLY_ARRAY;
       },
       {}},
      {"FindByID, uncached (MongoDB read)", [&] { return uncached.FindByID(ctx, device.ID).ok(); }, {}},
      {"the copy's decoding alone",
       [&] {
         model::Device d;
         d.ID = device.ID;
         return !redis::Marshal(redis::HashFromReply(copy), &d);
       },
       {}},
  };
  for (Timing& t : timings) t.us.reserve(rounds);
  for (int r = 0; r < rounds; ++r) {
    // Keeps the key alive; should it fail, the timed reads that follow show it.
    if (r % 1000 == 0) (void)redis->get()->Do(ctx, {"EXPIRE", key, "60"});
    // Each takes every place in the round in turn, so none always follows
    // the same one.
    for (size_t k = 0; k < timings.size(); ++k) {
      Timing& t = timings[(k + r) % timings.size()];
      const auto start = Clock::now();
      if (!t.op()) {
        std::fprintf(stderr, "%s failed\n", t.name);
        return 1;
      }
      t.us.push_back(Us(Clock::now() - start));
    }
  }

  std::printf("%d rounds, microseconds per call\n", rounds);
  std::printf("%-42s %9s %9s %9s\n", "", "p50", "p90", "p99");
  for (const Timing& t : timings)
    std::printf("%-42s %9.1f %9.1f %9.1f\n", t.name, Percentile(t.us, 0.5), Percentile(t.us, 0.9),
                Percentile(t.us, 0.99));
  const double cached50 = Percentile(timings[0].us, 0.5), direct50 = Percentile(timings[1].us, 0.5),
               hiredis50 = Percentile(timings[2].us, 0.5), uncached50 = Percentile(timings[3].us, 0.5);
  std::printf("cached / direct HGETALL at p50:  %.2fx\n", cached50 / direct50);
  std::printf("direct / hiredis HGETALL at p50: %.2fx\n", direct50 / hiredis50);
  std::printf("uncached / cached at p50:        %.2fx\n", uncached50 / cached50);
  const redis::PoolStats s = redis->get()->Stats();
  std::printf("Redis pool: hits %llu, misses %llu, timeouts %llu, total %u, idle %u, stale %llu\n",
              static_cast<unsigned long long>(s.hits), static_cast<unsigned long long>(s.misses),
              static_cast<unsigned long long>(s.timeouts), s.total_conns, s.idle_conns,
              static_cast<unsigned long long>(s.stale_conns));
  return 0;
}
