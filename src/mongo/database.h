#pragma once
// Connecting the MongoDB database named by the environment: the client pool
// with its command monitor. Creating it does not wait for a server: the
// first contact is the reconciliation of the devices indexes by the
// start-up's probe (app/mongo_probe.h).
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

// The client pool for the database of `url`'s path (empty for the path "/"
// alone: the first command then fails), with the command monitor registered
// in `registry`. A failure is the error its start-up line names: "Malformed
// Mongo URL" (caused by the parse failure), "The Mongo URL names no database
// (its path is empty)" or "Failed connecting to MongoDB" (a client the
// location's options do not make).
Result<MongoDatabase> NewMongoDatabase(const std::string& url, prometheus::Registry& registry);

// The location as the attachment line shows it: no user part, and the
// values of query options that can hold secrets replaced by "xxxxx".
std::string MaskedMongoURL(const std::string& url);

}  // namespace fendal::mongo
