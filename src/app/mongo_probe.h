#pragma once
// The probes of MongoDB: the start-up's proof that the database answers
// before anything is served, and the health check's MongoDB step.
#include <string>

#include "dao/contracts.h"
#include "mongo/pool.h"
#include "rest/health.h"
#include "util/context.h"
#include "util/error.h"

namespace fendal::app {

// The start-up's proof, over the attached pool: a devices store of its own is
// built (which reconciles the devices indexes, the first contact with the
// server), then looks up a fresh id. Logs "Attached to Mongo at ..." (the
// location as MaskedMongoURL shows it) when no device has it; otherwise the
// error is the failed step's fatal line: "Failed ensuring device indexes
// exist" (caused by what failed: the server unreachable or not answering, an
// empty database name, no rights), or ProbeDevices's.
Error ProveMongoAnswers(const Context& ctx, const mongo::Pool& db, const std::string& url);

// The look-up of a fresh id through `devices`: none when no device has it;
// "Failed connecting to MongoDB" caused by the look-up's failure, or alone
// when a device has that id.
Error ProbeDevices(const Context& ctx, dao::DevicesDAO& devices);

// The health check's MongoDB step, made from the tags store: a look-up of the
// tag "_any_". Not finding it is an answer, so MongoDB is reachable; any other
// failure is not.
class TagsProbe : public rest::MongoProbe {
 public:
  explicit TagsProbe(dao::TagsDAO* tags) : tags_(tags) {}
  Error Reachable(const Context& ctx) override;

 private:
  dao::TagsDAO* tags_;
};

}  // namespace fendal::app
