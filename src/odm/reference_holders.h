#pragma once
// The holders of references as the stored documents name them: one read of
// the referenced document's field, outside any transaction.
#include <memory>

#include "dao/reference_holders.h"
#include "mongo/pool.h"

namespace fendal::odm::mongo {

// `pool` must outlive the object.
std::unique_ptr<dao::ReferenceHolders> NewReferenceHolders(const fendal::mongo::Pool& pool);

}  // namespace fendal::odm::mongo
