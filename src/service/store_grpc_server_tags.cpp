// Tags: the record shapes as they stand.
#include "serde/filters.h"
#include "serde/services.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// Serves create, find, list, update and delete of tags by passing this one struct to the shared
// shapes, with no hooks and no state of its own. The texts are given by field name, and C++
// requires those names to keep the order in which Texts declares them.
struct Tags {
  FENDAL_RESOURCE(Tag, Tag, tags_dao, tag, tags)
  FENDAL_RESOURCE_FILTER(Tag)
  static constexpr Texts kTexts{.create = "Failed creating new tag",
                                .find = "Failed finding tag",
                                .list = "Failed finding tags",
                                .update_lookup = "Failed finding tag",
                                .update = "Failed updating tag",
                                .no_such = "No such tag",
                                .del = "Failed deleting tag"};
};

}  // namespace

FENDAL_HANDLER(CreateTag) { return Create<Tags>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTag) { return Find<Tags>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTags) { return List<Tags>(FENDAL_CALL, req, resp); }
// "Failed finding tag" can also come from here, as the look-up before the update has the same text
// as FindTag.
FENDAL_HANDLER(UpdateTag) { return Update<Tags>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteTag) { return Delete<Tags>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
