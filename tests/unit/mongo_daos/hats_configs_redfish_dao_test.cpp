// The HAT, device-configuration and Redfish objects through their contracts,
// against the test server.
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo_daos/constructors.h"
#include "mongo/indexes.h"
#include "mongo/map_keys.h"
#include "support/mongo_database.h"

namespace fendal::mongo {
namespace {


// Holds one DAO for each kind of object, all on the same pool. Tests reach around them with raw
// inserts and reads where the stored form matters.
class HatsConfigsRedfishTest : public odm::testing::MongoDatabaseTest {
 protected:
  void SetUp() override {
    MongoDatabaseTest::SetUp();
    // Without a pool the DAOs stay null, as there is nothing to build them on.
    if (!pool_) return;
    hats_ = NewHatsDAO(ctx_, *pool_).value();
    configs_ = NewConfigsDAO(ctx_, *pool_).value();
    systems_ = NewRedfishComputerSystemsDAO(ctx_, *pool_).value();
    interfaces_ = NewRedfishEthernetInterfacesDAO(ctx_, *pool_).value();
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dao::HatsDAO> hats_;
  std::unique_ptr<dao::ConfigsDAO> configs_;
  std::unique_ptr<dao::RedfishComputerSystemsDAO> systems_;
  std::unique_ptr<dao::RedfishEthernetInterfacesDAO> interfaces_;
};

TEST_F(HatsConfigsRedfishTest, ASecondHatTakesTheDeviceFromTheFirst) {
  // The device needs no more than its id: creating a HAT writes the link into it.
  InsertRaw("devices", R"({"_id": "d1"})");
  model::Hat first, second;
  first.ID = "h1";
  first.DeviceID = "d1";
  second.ID = "h2";
  second.DeviceID = "d1";
  ASSERT_FALSE(hats_->Create(ctx_, first));
  // The link is kept on both sides, in the HAT's DeviceID and in the device's "hat" field, so a
  // move has to change three documents: the new HAT, the device and the HAT it had before.
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "hat"), "h1");
  ASSERT_FALSE(hats_->Create(ctx_, second));
  EXPECT_EQ(Text(Doc("devices", "d1")->get(), "hat"), "h2");
  // The first HAT stays, but no longer names the device that left it.
  auto kept = hats_->FindByID(ctx_, "h1");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->DeviceID, "");
}

TEST_F(HatsConfigsRedfishTest, HatListShowsLiveHatsAndTakesCreatorsAsText) {
  InsertRaw("hats", R"({"_id": "a", "createdBy": "u1"})");
  InsertRaw("hats", R"({"_id": "b", "createdBy": "{{nil}}"})");
  InsertRaw("hats", R"({"_id": "gone", "createdBy": "u1", "deletedAt": {"$date": 1}})");
  // Three are stored and two are listed: a deletion time takes a HAT out of the list even when no
  // filter is given.
  EXPECT_EQ(hats_->FindAllWhere(ctx_, {}, {})->size(), 2u);
  dao::HatFilter f;
  // The creator is compared as plain text, whatever it looks like, so this finds the one HAT
  // stored with exactly that value and not those without a matching creator.
  f.CreatedByUserID = "{{nil}}";
  auto listed = hats_->FindAllWhere(ctx_, f, {});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, "b");
}

TEST_F(HatsConfigsRedfishTest, AConfigurationHashStaysTakenAfterItsDeletion) {
  // The zero byte in the middle would cut the hash short if it were handled as a C string, and
  // 0xff is not valid UTF-8, so it has to travel as binary.
  const model::Bytes hash = {0x01, 0x00, 0xff};
  model::Config config;
  config.AgentID = "agent";
  config.Hash = hash;
  ASSERT_FALSE(configs_->Create(ctx_, config));
  ASSERT_EQ(config.ID.size(), 20u);
  EXPECT_EQ(configs_->FindByHash(ctx_, hash)->ID, config.ID);

  // Marks the document instead of removing it. Both lookups, by hash and by id, still return it,
  // so a caller has to check DeletedAt itself.
  ASSERT_FALSE(configs_->DeleteSoftlyByID(ctx_, config.ID, "u-del"));
  auto deleted = configs_->FindByHash(ctx_, hash);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_TRUE(deleted->DeletedAt.has_value());
  EXPECT_TRUE(configs_->FindByID(ctx_, config.ID)->DeletedAt.has_value());
  auto doc = Doc("configs", config.ID);
  EXPECT_EQ(Text(doc->get(), "deletedBy"), "u-del");
  // The deletion records its time and its user, and does not count as an update.
  EXPECT_FALSE(Has(doc->get(), "updatedAt"));

  model::Config again;
  again.Hash = hash;
  Error dup = configs_->Create(ctx_, again);
  ASSERT_TRUE(dup);
  // E11000 is the server's duplicate key error. It comes from the unique index on the hash, which
  // covers deleted configurations as well.
  EXPECT_NE(dup.Text().find("E11000"), std::string::npos) << dup.Text();

  EXPECT_TRUE(configs_->FindByHash(ctx_, {0x02}).error().Is(dao::ErrNotFound));
  EXPECT_TRUE(configs_->FindByID(ctx_, "absent").error().Is(dao::ErrNotFound));
  EXPECT_TRUE(configs_->DeleteSoftlyByID(ctx_, "absent", "u").Is(dao::ErrNotFound));
}

TEST_F(HatsConfigsRedfishTest, UpsertNeedsADeviceID) {
  model::RedfishComputerSystem system;
  model::RedfishEthernetInterfaces interfaces;
  // The device id serves as the document's own id. An empty one is refused before anything is
  // written, as the empty collections show.
  EXPECT_EQ(systems_->Upsert(ctx_, system).Text(), "A device id is required");
  EXPECT_EQ(interfaces_->Upsert(ctx_, interfaces).Text(), "A device id is required");
  EXPECT_TRUE(All("redfishComputerSystems").empty());
  EXPECT_TRUE(All("redfishEthernetInterfaces").empty());
}

TEST_F(HatsConfigsRedfishTest, UpsertInsertsThenReplacesWhole) {
  model::RedfishComputerSystem system;
  system.ID = "d1";
  system.HostName = "h1";
  system.SerialNumber = "s1";
  ASSERT_FALSE(systems_->Upsert(ctx_, system));
  // Upsert sets the time in the caller's record, so it can be compared later without reading the
  // document back.
  const model::Time first = system.UpdatedAt;
  EXPECT_FALSE(first.IsZero());
  EXPECT_TRUE(Logged("Inserted redfish computer system"));

  model::RedfishComputerSystem next;
  next.ID = "d1";
  // The serial number is left out on purpose. If the second call merged fields instead of
  // replacing the document, "s1" would still be there.
  next.HostName = "h2";
  ASSERT_FALSE(systems_->Upsert(ctx_, next));
  EXPECT_TRUE(Logged("Updated redfish computer system"));
  EXPECT_TRUE(Logged("device=d1"));
  auto found = systems_->FindByID(ctx_, "d1");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->HostName, "h2");
  EXPECT_FALSE(found->SerialNumber.has_value());
  // The caller's time is finer than the milliseconds that BSON keeps, so it is cut before
  // comparing. Both calls may fall within one millisecond, hence "not earlier" in the next check
  // rather than "later".
  EXPECT_EQ(found->UpdatedAt, next.UpdatedAt.TruncatedToMillis());
  EXPECT_GE(found->UpdatedAt, first.TruncatedToMillis());

  model::RedfishEthernetInterfaces interfaces;
  interfaces.ID = "d1";
  // One default-made interface. Writing the same record twice must still leave one, not two.
  interfaces.Interfaces.emplace(1);
  ASSERT_FALSE(interfaces_->Upsert(ctx_, interfaces));
  ASSERT_FALSE(interfaces_->Upsert(ctx_, interfaces));
  EXPECT_TRUE(Logged("Inserted redfish ethernet interfaces"));
  EXPECT_TRUE(Logged("Updated redfish ethernet interfaces"));
  EXPECT_EQ(interfaces_->FindByID(ctx_, "d1")->Interfaces->size(), 1u);
  EXPECT_TRUE(interfaces_->FindByID(ctx_, "d2").error().Is(dao::ErrNotFound));
}

TEST_F(HatsConfigsRedfishTest, OEMKeysAreEscapedInStorageAndDotsComeBack) {
  const std::string dot(kEscapedDot);
  model::RedfishComputerSystem system;
  system.ID = "d1";
  // Dots sit at the top and in a nested map, to show that the escaping goes all the way down. The
  // second key already holds the escaped form, which cannot be told from an escaped dot
  // afterwards, so it comes back as "x.y".
  system.OEM = model::AnyMap{{"a.b", model::AnyMap{{"c.d", 1}}}, {"x" + dot + "y", 2}, {"nothing", nullptr}};
  const model::OptAnyMap want = model::AnyMap{{"a.b", model::AnyMap{{"c.d", 1}}}, {"x.y", 2}, {"nothing", nullptr}};
  ASSERT_FALSE(systems_->Upsert(ctx_, system));
  // The caller's record reads the same as a later lookup would, with that key turned into a dot as
  // well.
  EXPECT_EQ(system.OEM, want);

  bson_iter_t it, oem, nested;
  auto doc = Doc("redfishComputerSystems", "d1");
  ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "oem") && bson_iter_recurse(&it, &oem));
  // Looks up the escaped key in the raw document, because the DAO turns the dots back and would
  // hide how they are stored.
  ASSERT_TRUE(bson_iter_find(&oem, ("a" + dot + "b").c_str()) && bson_iter_recurse(&oem, &nested));
  EXPECT_TRUE(bson_iter_find(&nested, ("c" + dot + "d").c_str()));
  EXPECT_EQ(systems_->FindByID(ctx_, "d1")->OEM, want);
}

TEST_F(HatsConfigsRedfishTest, ARefusedInsertStoresNothingAndKeepsTheCallersKeys) {
  FailCommand("insert", 8, R"({"times": 1})");
  model::RedfishComputerSystem system;
  system.ID = "d1";
  system.OEM = model::AnyMap{{"a.b", 1}};
  EXPECT_TRUE(systems_->Upsert(ctx_, system));
  // The escaped form must not remain in the caller's record when the write fails, or a second
  // attempt would start from changed keys.
  EXPECT_EQ(system.OEM, (model::OptAnyMap{model::AnyMap{{"a.b", 1}}}));
  EXPECT_TRUE(All("redfishComputerSystems").empty());
}

TEST_F(HatsConfigsRedfishTest, EveryKindDeclaresItsIndexes) {
  // These two are not part of the fixture. Creating a DAO is what declares the indexes of its
  // collection, so it has to happen before they are looked up.
  auto chasses = NewChassesDAO(ctx_, *pool_).value();
  auto facilities = NewFacilitiesDAO(ctx_, *pool_).value();
  struct Case {
    std::string coll;
    std::vector<std::string> names;
    // An empty name equals no index name, so for such a collection each listed index is expected
    // not to be unique.
    std::string unique;  // the one unique index, if any
  } cases[] = {
      {"hats", {"createdBy_1", "deletedAt_1", "device_1", "hatType_1"}, ""},
      {"configs", {"agent_1", "deletedAt_1", "hash_1"}, "hash_1"},
      {"chasses",
       {"assetTag_1", "chassisType_1", "createdBy_1", "deletedAt_1", "devices_1", "facility_1", "name_1", "parent_1",
        "type_1"},
       ""},
      {"facilities", {"createdBy_1", "deletedAt_1", "name_1"}, ""},
  };
  // Finds the listed indexes by name; one that exists without being listed goes unnoticed.
  for (const auto& c : cases)
    for (const auto& name : c.names) {
      auto index = FindIndexModel(ctx_, *pool_, c.coll, name);
      ASSERT_TRUE(index.ok()) << c.coll << " " << name << ": " << index.error().Text();
      ASSERT_TRUE(index->has_value()) << c.coll << " " << name;
      EXPECT_EQ((*index)->unique.value_or(false), name == c.unique) << c.coll << " " << name;
      // No index is limited to a part of the documents. For the hash this is what keeps a deleted
      // configuration's value taken.
      EXPECT_EQ((*index)->partial_filter, nullptr) << c.coll << " " << name;
    }
}

}  // namespace
}  // namespace fendal::mongo
