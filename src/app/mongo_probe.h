#pragma once
// The health check's MongoDB step, made from the tags store: a look-up of the
// tag "_any_". Not finding it is an answer, so MongoDB is reachable; any other
// failure is not.
#include "dao/contracts.h"
#include "rest/health.h"

namespace fendal::app {

class TagsProbe : public rest::MongoProbe {
 public:
  explicit TagsProbe(dao::TagsDAO* tags) : tags_(tags) {}
  Error Reachable(const Context& ctx) override;

 private:
  dao::TagsDAO* tags_;
};

}  // namespace fendal::app
