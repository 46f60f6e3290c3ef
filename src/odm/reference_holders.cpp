/*
 * Looks up the id that a stored document holds in its inverse field, taking a connection from the
 * pool for each call and keeping no state but the pool reference.
 */
#include "odm/reference_holders.h"

#include "odm/mongo.h"

namespace fendal::odm::mongo {
namespace {

class StoredReferenceHolders final : public dao::ReferenceHolders {
 public:
  explicit StoredReferenceHolders(const fendal::mongo::Pool& pool) : pool_(pool) {}

  Result<std::string> HolderOf(const Context& ctx, std::string_view model, const std::string& id,
                               std::string_view inverse) override {
    auto conn = pool_.Acquire(ctx);
    if (!conn.ok()) return conn.error();
    auto holder = ReadText(*conn, CollectionForModel(model), id, inverse);
    if (!holder.ok()) return holder.error();
    // A missing document and a field without text both give an empty string; only a failed acquire
    // or read is an error.
    return holder->value_or(std::string());
  }

 private:
  const fendal::mongo::Pool& pool_;
};

}  // namespace

std::unique_ptr<dao::ReferenceHolders> NewReferenceHolders(const fendal::mongo::Pool& pool) {
  return std::make_unique<StoredReferenceHolders>(pool);
}

}  // namespace fendal::odm::mongo
