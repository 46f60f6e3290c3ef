#pragma once
// Attaching the MongoDB database named by the environment: the client pool
// with its command monitor, proven to answer before anything is served.
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mongo/command_monitor.h"
#include "mongo/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::mongo {

// The database every data-access object works on. The monitor is declared
// first so that it outlives the pool, whose destruction still sends commands.
struct MongoDatabase {
  std::unique_ptr<CommandMonitor> monitor;
  std::unique_ptr<Pool> pool;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The first of MONGO_URL and MONGODB_URI that is set and not empty; nullopt
// when neither is. A value that does not parse as a URL is the error
// "Failed parsing MONGO_URL" (caused by the parse failure); the next
// variable is not tried.
Result<std::optional<std::string>> DiscoverMongoURL(const EnvLookup& env);

// Connects to the database of `url`'s path, with the command monitor
// registered in `registry`, and proves that it answers with a look-up of an
// id that no record has. Logs "Attached to Mongo at ..." (without the user
// part, secrets of the query masked). A failure is the error its start-up
// line names: "Malformed Mongo URL", "The Mongo URL names no database (its
// path is empty)" or "Failed connecting to MongoDB", caused by what failed
// when something did.
Result<MongoDatabase> NewMongoDatabase(const Context& ctx, const std::string& url, prometheus::Registry& registry);

// The location as the attachment line shows it: no user part, and the
// values of query options that can hold secrets replaced by "xxxxx".
std::string MaskedMongoURL(const std::string& url);

}  // namespace fendal::mongo
