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
// when neither is. A value that does not parse as a URL ends the process
// ("Failed parsing MONGO_URL"); the next variable is not tried.
std::optional<std::string> DiscoverMongoURL(const EnvLookup& env);

// Looks up a freshly made record id through a data-access object built on
// `db` (building it reconciles its indexes): ErrNotFound when no record has
// it, empty when one does, any other error when the database did not answer.
using ProbeLookUp = std::function<Error(const Context& ctx, const Pool& db, const std::string& id)>;

// Connects to the database of `url`'s path, with the command monitor
// registered in `registry`, and proves that it answers with `probe`. Logs
// "Attached to Mongo at ..." (without the user part, secrets of the query
// masked). Every failure ends the process with its fatal line.
MongoDatabase NewMongoDatabase(const Context& ctx, const std::string& url, prometheus::Registry& registry,
                               const ProbeLookUp& probe);

// The location as the attachment line shows it: no user part, and the
// values of query options that can hold secrets replaced by "xxxxx".
std::string MaskedMongoURL(const std::string& url);

}  // namespace fendal::mongo
