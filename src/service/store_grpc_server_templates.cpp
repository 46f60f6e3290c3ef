// Templates: the record shapes as they stand.
#include "serde/filters.h"
#include "serde/services.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"

namespace fendal::service {
namespace {

// Serves create, find, list, update and delete of templates by passing this one struct to the
// shared shapes, without hooks, so a change here reaches all five handlers.
struct Templates {
  // The field is template_ because template is a C++ keyword, and protobuf's C++ accessors add the
  // underscore to such names; the other arguments need none.
  FENDAL_RESOURCE(Template, Template, templates_dao, template_, templates)
  FENDAL_RESOURCE_FILTER(Template)
  static constexpr Texts kTexts{"Failed creating new template", "Failed finding template",
                                "Failed finding all templates", "Failed finding template",
                                "Failed updating template",     "No such template",
                                "Failed deleting template"};
};

}  // namespace

FENDAL_HANDLER(CreateTemplate) { return Create<Templates>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTemplate) { return Find<Templates>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindTemplates) { return List<Templates>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateTemplate) { return Update<Templates>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteTemplate) { return Delete<Templates>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
