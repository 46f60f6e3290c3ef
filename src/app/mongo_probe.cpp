#include "app/mongo_probe.h"

#include "model/inventory.h"

namespace fendal::app {

Error TagsProbe::Reachable(const Context& ctx) {
  auto tag = tags_->FindByID(ctx, "_any_");
  if (tag.ok() || tag.error().Is(dao::ErrNotFound)) return {};
  return tag.error();
}

}  // namespace fendal::app
