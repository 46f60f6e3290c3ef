// Facilities: the record shapes as they stand.
#include "serde/facility.h"
#include "serde/filters.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// Answers the five facility calls by handing each request and response to a shared shape, with one
// struct as the template argument that names the store, the message fields and the failure texts.
// An update has two texts, because its look-up and its write can fail apart from each other.
struct Facilities {
  FENDAL_RESOURCE(Facility, Facility, facilities_dao, facility, facilities)
  FENDAL_RESOURCE_FILTER(Facility)
  static constexpr Texts kTexts{.create = "Failed creating new facility",
                                .find = "Failed finding facility",
                                .list = "Failed finding facilities",
                                .update_lookup = "Failed finding facility",
                                .update = "Failed updating facility",
                                .no_such = "No such facility",
                                .del = "Failed deleting facility"};
};

}  // namespace

// No step is passed, so nothing here changes the facility before it is written.
FENDAL_HANDLER(CreateFacility) { return Create<Facilities>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindFacility) { return Find<Facilities>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindFacilities) { return List<Facilities>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateFacility) { return Update<Facilities>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteFacility) { return Delete<Facilities>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
