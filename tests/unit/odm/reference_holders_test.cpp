// The holder of a reference as the stored documents name it.
#include "odm/reference_holders.h"

#include "mongo_fixture.h"

namespace fendal::odm::testing {
namespace {

class ReferenceHoldersTest : public MongoTest {};

// Documents go in raw, so the look-up is checked against stored fields alone, under model names
// (hat, chassis) that differ from the collections' names (hats, chasses).
TEST_F(ReferenceHoldersTest, ReadsTheFieldThatPointsBack) {
  InsertRaw("hats", R"({"_id": "h1", "device": "d1"})");
  InsertRaw("hats", R"({"_id": "h2"})");
  InsertRaw("chasses", R"({"_id": "c1", "ownerTeam": "t1"})");
  auto holders = mongo::NewReferenceHolders(*pool_);
  struct Case {
    std::string_view model, id, inverse;
    std::string holder;
  };
  // A document without the field (h2) and an id with no document (none) both count as success with
  // an empty holder, not as errors.
  for (const Case& c : {Case{"hat", "h1", "device", "d1"}, Case{"hat", "h2", "device", ""},
                        Case{"hat", "none", "device", ""}, Case{"chassis", "c1", "ownerTeam", "t1"}}) {
    auto got = holders->HolderOf(Context::Background(), c.model, std::string(c.id), c.inverse);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.holder) << c.model << " " << c.id;
  }
  // The same arguments gave d1 above, so a failure here comes from the cancelled context.
  const Context gone = Context::Background().WithCancel();
  gone.Cancel();
  EXPECT_FALSE(holders->HolderOf(gone, "hat", "h1", "device").ok());
}

}  // namespace
}  // namespace fendal::odm::testing
