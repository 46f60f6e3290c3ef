// Templates: text contents tied to a service.
#include "model/automation.h"
#include "mongo_daos/constructors.h"
#include "mongo_daos/standard_dao.h"

namespace fendal::mongo {
namespace {

// BuildQuery adds these rows in this order, after the "deletedAt" null test that keeps softly
// deleted templates out of lists.
constexpr Condition<dao::TemplateFilter> kTemplateConditions[] = {
    Equals<&dao::TemplateFilter::CreatedByUserID>("createdBy"),
    EqualsOrNil<&dao::TemplateFilter::Name>("name"),
    EqualsOrNil<&dao::TemplateFilter::ServiceID>("service"),
};

constexpr KindSpec<model::Template, dao::TemplateFilter> kTemplates{
    .decode_failure = "Failed decoding template",
    .conditions = kTemplateConditions,
};

}  // namespace

Result<std::unique_ptr<dao::TemplatesDAO>> NewTemplatesDAO(const Context&, const Pool& db) {
  // Nothing is overridden, so the standard class serves as it is. It keeps references to the pool
  // and to kTemplates, so both must outlive it.
  return std::make_unique<StandardMongoDAO<dao::TemplatesDAO>>(db, kTemplates);
}

}  // namespace fendal::mongo
