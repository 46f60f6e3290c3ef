// Loading what a chassis or a device refers to, over in-memory stores.
#include "service/related_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/accounts.h"
#include "model/automation.h"
#include "inventory_fixture.h"

namespace fendal::service {
namespace {

// Only the ID is set. The other fields keep their defaults, so the record refers to nothing until
// a test fills in a reference.
template <class T>
T Rec(std::string id) {
  T r;
  r.ID = std::move(id);
  return r;
}

// Keeps the list's order and any duplicates, so comparing the result with a vector also checks the
// order and that no record is listed twice.
template <class List>
std::vector<std::string> IdsOf(const List& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id());
  return ids;
}

// The inventory fixture's stores and executor; no server is started.
class RelatedRecordsTest : public testing::InventoryTest {
 protected:
  const StoreDeps& stores = deps;
  Context ctx = Context::Background();

  // Adds up the calls recorded by nine of the stores; the file store is not in the sum.
  int Calls() {
    size_t n = 0;
    for (size_t calls : {chasses.calls.size(), chassis_types.calls.size(), devices.calls.size(),
                         device_types.calls.size(), facilities.calls.size(), hats.calls.size(), hat_types.calls.size(),
                         plans.calls.size(), tags.calls.size()})
      n += calls;
    return static_cast<int>(n);
  }
  void PutChassisType(const std::string& id, const std::string& image) {
    auto t = Rec<model::ChassisType>(id);
    t.ImageFileInfoID = image;
    chassis_types.Put(t);
  }
  // Only the file's id is compared in these tests, so the name and the three content bytes are
  // arbitrary.
  void PutFile(const std::string& id) {
    auto f = Rec<model::FileInfo>(id);
    f.Filename = id + ".png";
    files.Put(f, {1, 2, 3});
  }
};

// A record's own ID is not a reference. With nothing else set the answer serializes to zero bytes
// and none of the counted stores is asked.
TEST_F(RelatedRecordsTest, NothingNamedLoadsNothing) {
  auto chassis = SideloadChassisRelations(stores, ctx, {}, Rec<model::Chassis>("C"));
  EXPECT_TRUE(chassis.error.ok());
  EXPECT_EQ(chassis.relations.ByteSizeLong(), 0u);
  auto device = SideloadDeviceRelations(stores, ctx, {}, Rec<model::Device>("D"));
  EXPECT_TRUE(device.error.ok());
  EXPECT_EQ(device.relations.ByteSizeLong(), 0u);
  EXPECT_EQ(Calls(), 0);
}

// Follows references in steps: the chassis names its ancestors, C and the loaded ancestors name
// types, and the types name images. Here C and P lead to T and img-T, and G leads to U, which has
// no image.
TEST_F(RelatedRecordsTest, ChassisRelationsAndTheirTypesAndImages) {
  PutChassisType("T", "img-T");
  PutChassisType("U", "");  // no image: listed, adds no file
  PutFile("img-T");
  // Stored outermost first, the order a list of them answers in.
  auto grand = Rec<model::Chassis>("G");
  grand.ChassisTypeID = "U";
  chasses.Put(grand);
  // Stays in the store and is named by C below, so only its deletion time can keep it out of the
  // result.
  auto gone = Rec<model::Chassis>("Gone");
  gone.DeletedAt = model::Time::Now();
  chasses.Put(gone);
  auto parent = Rec<model::Chassis>("P");
  parent.ChassisTypeID = "T";
  chasses.Put(parent);
  devices.Put(Rec<model::Device>("D1"));
  facilities.Put(Rec<model::Facility>("F"));
  tags.Put(Rec<model::Tag>("tag"));

  // C is never stored: the loader works from the record passed in, and C itself is not expected
  // among the related chasses.
  auto c = Rec<model::Chassis>("C");
  c.ChassisTypeID = "T";  // the parent's type too: listed once
  c.AncestorChassisIDs = std::vector<std::string>{"G", "Gone", "P"};
  c.DeviceIDs = std::vector<std::string>{"D1"};
  c.AncestorFacilityIDs = std::vector<std::string>{"F"};
  c.TagIDs = std::vector<std::string>{"tag"};
  auto got = SideloadChassisRelations(stores, ctx, {}, c);
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  const auto& r = got.relations;
  EXPECT_EQ(IdsOf(r.chasses()), (std::vector<std::string>{"G", "P"}));  // the deleted one left out
  EXPECT_EQ(IdsOf(r.devices()), std::vector<std::string>{"D1"});
  EXPECT_EQ(IdsOf(r.facilities()), std::vector<std::string>{"F"});
  EXPECT_EQ(IdsOf(r.tags()), std::vector<std::string>{"tag"});
  // U is reached only through the ancestor G, so this also shows that types are gathered from
  // loaded ancestors and not just from C.
  EXPECT_EQ(IdsOf(r.chassis_types()), (std::vector<std::string>{"T", "U"}));
  EXPECT_EQ(IdsOf(r.file_infos()), std::vector<std::string>{"img-T"});
}

// The longest chain here has three lookups after the device itself: hat H, its type HT, then image
// i4. Images i1 and i2 come through the ancestors' types and i3 through the device type.
TEST_F(RelatedRecordsTest, DeviceRelationsGatherImagesOfEveryType) {
  PutChassisType("T1", "i1");
  PutChassisType("T2", "i2");
  auto dt = Rec<model::DeviceType>("DT");
  dt.ImageFileInfoID = "i3";
  dt.DeletedAt = model::Time::Now();  // found by id all the same
  device_types.Put(dt);
  auto ht = Rec<model::HatType>("HT");
  ht.ImageFileInfoID = "i4";
  hat_types.Put(ht);
  auto hat = Rec<model::Hat>("H");
  hat.HatTypeID = "HT";
  hats.Put(hat);
  for (const char* id : {"i1", "i2", "i3", "i4"}) PutFile(id);
  auto a = Rec<model::Chassis>("A");
  a.ChassisTypeID = "T1";
  auto b = Rec<model::Chassis>("B");
  b.ChassisTypeID = "T2";
  chasses.Put(a);
  chasses.Put(b);
  plans.Put(Rec<model::Plan>("plan"));
  // Deleted like DT above, but tags are fetched as a list, which leaves deleted records out, so
  // this one must be absent from the result.
  auto deleted_tag = Rec<model::Tag>("old");
  deleted_tag.DeletedAt = model::Time::Now();
  tags.Put(deleted_tag);

  auto d = Rec<model::Device>("D");
  d.AncestorChassisIDs = std::vector<std::string>{"A", "B"};
  d.DeviceTypeID = "DT";
  d.HatID = "H";
  d.CompatiblePlanIDs = std::vector<std::string>{"plan"};
  d.TagIDs = std::vector<std::string>{"old"};
  auto got = SideloadDeviceRelations(stores, ctx, {}, d);
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  const auto& r = got.relations;
  EXPECT_EQ(IdsOf(r.chasses()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(IdsOf(r.chassis_types()), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(IdsOf(r.device_types()), std::vector<std::string>{"DT"});
  EXPECT_EQ(IdsOf(r.hats()), std::vector<std::string>{"H"});
  EXPECT_EQ(IdsOf(r.hat_types()), std::vector<std::string>{"HT"});
  EXPECT_EQ(IdsOf(r.plans()), std::vector<std::string>{"plan"});
  EXPECT_TRUE(r.tags().empty());
  EXPECT_EQ(IdsOf(r.file_infos()), (std::vector<std::string>{"i1", "i2", "i3", "i4"}));
}

// Two first-phase loads fail here, the device type and the tags, and one second-phase load, the
// hat type. Facilities and chasses load normally, which shows that one failure does not stop the
// others.
TEST_F(RelatedRecordsTest, FailuresAreLoggedAndTheLastOneIsTheCallsError) {
  Error broken = Error::New("tags down");
  tags.FailList(broken);
  facilities.Put(Rec<model::Facility>("F"));
  PutChassisType("T", "");
  auto a = Rec<model::Chassis>("A");
  a.ChassisTypeID = "T";
  chasses.Put(a);

  auto d = Rec<model::Device>("D");
  d.DeviceTypeID = "missing";  // a missing record is a failure here, and is logged
  d.TagIDs = std::vector<std::string>{"x"};
  d.AncestorFacilityIDs = std::vector<std::string>{"F"};
  d.AncestorChassisIDs = std::vector<std::string>{"A"};
  // HT is known only once hat H has been loaded, so this failure belongs to the second phase. As
  // the only one there, it makes the returned error predictable.
  hat_types.FailFind("HT", Error::New("hat types down"));
  auto hat = Rec<model::Hat>("H");
  hat.HatTypeID = "HT";
  hats.Put(hat);
  d.HatID = "H";
  auto got = SideloadDeviceRelations(stores, ctx, {}, d);
  // Taken before the second call further down, so that call's log output is not mixed in.
  auto lines = TakeLines();

  // The first phase's failures come in any order; the second phase's is last.
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error.Text(), "hat types down");
  // What did load is still there, the second phase ran with it.
  EXPECT_EQ(IdsOf(got.relations.facilities()), std::vector<std::string>{"F"});
  EXPECT_EQ(IdsOf(got.relations.chassis_types()), std::vector<std::string>{"T"});
  // A set, because the order of the two first-phase lines depends on which load finishes first.
  std::set<std::string> got_lines(lines.begin(), lines.end());
  EXPECT_EQ(got_lines, (std::set<std::string>{
                           "level=error msg=\"Failed loading device types for sideload\" component=StoreGrpcServer "
                           "error=\"not found\"\n",
                           "level=error msg=\"Failed loading tags for sideload\" component=StoreGrpcServer "
                           "error=\"tags down\"\n",
                           "level=error msg=\"Failed loading hat type for sideload\" component=StoreGrpcServer "
                           "error=\"hat types down\"\n",
                       }));

  // A missing record alone fails the call as not found.
  hat_types.FailFind("HT", Error());
  tags.FailList(Error());
  // With the hat and the tags no longer named, the missing device type is the only failure left,
  // and its error is what the call returns.
  d.HatID.clear();
  d.TagIDs.reset();
  got = SideloadDeviceRelations(stores, ctx, {}, d);
  EXPECT_TRUE(got.error.Is(dao::ErrNotFound));
}

// Each first-phase load waits until all of them are under way at once; run
// one after the other they would each give up after the bound.
TEST_F(RelatedRecordsTest, FirstPhaseLoadsRunConcurrentlyOffTheCallingThread) {
  // Guards the counters and the thread ids below, which the hooks change from several threads at
  // once.
  std::mutex mu;
  std::condition_variable cv;
  // in_flight counts the loads inside a hook right now; most is the highest value it has reached
  // in this round.
  int in_flight = 0, most = 0;
  std::set<std::thread::id> threads;
  auto rendezvous = [&](int expected) {
    // expected is copied because the parameter is gone once rendezvous returns. The other captures
    // are locals of the test and outlive the hooks' use of them.
    return [&, expected] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      most = std::max(most, ++in_flight);
      cv.notify_all();
      // Waits on the peak, not on in_flight, which falls as soon as one load leaves. With four
      // loads the last to arrive sets most to 4; the first to leave lowers in_flight to 3, yet the
      // others still see 4 and go on. The time limit turns loads that run in turn into a failed
      // check instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= expected; });
      --in_flight;
    };
  };

  // Four is the number of reference kinds the chassis below names, six the number the device
  // names. Each count must match the fields filled in for its round.
  for (int expected : {4, 6}) {
    SCOPED_TRACE(expected);
    most = 0;
    // Thread ids left over from the first round could raise the count checked at the end of the
    // second.
    threads.clear();
    auto hook = rendezvous(expected);
    // Every store gets its own copy of the hook, but all copies share the same counters. The
    // chassis type and hat type stores get none, so second-phase loads would not be counted.
    for (auto* d : std::initializer_list<std::function<void()>*>{&chasses.on_call, &devices.on_call, &facilities.on_call,
                                                                &tags.on_call, &device_types.on_call, &hats.on_call,
                                                                &plans.on_call})
      *d = hook;
    const auto start = std::chrono::steady_clock::now();
    if (expected == 4) {
      auto c = Rec<model::Chassis>("C");
      c.AncestorChassisIDs = std::vector<std::string>{"A"};
      c.DeviceIDs = std::vector<std::string>{"D"};
      c.AncestorFacilityIDs = std::vector<std::string>{"F"};
      c.TagIDs = std::vector<std::string>{"t"};
      SideloadChassisRelations(stores, ctx, {}, c);
    } else {
      // These two are looked up by id, where a missing record is a failure. They name no image and
      // no hat type, so they lead to no further loads.
      device_types.Put(Rec<model::DeviceType>("DT"));
      hats.Put(Rec<model::Hat>("H"));
      auto d = Rec<model::Device>("D");
      d.AncestorChassisIDs = std::vector<std::string>{"A"};
      d.DeviceTypeID = "DT";
      d.AncestorFacilityIDs = std::vector<std::string>{"F"};
      d.HatID = "H";
      d.CompatiblePlanIDs = std::vector<std::string>{"p"};
      d.TagIDs = std::vector<std::string>{"t"};
      SideloadDeviceRelations(stores, ctx, {}, d);
    }
    EXPECT_EQ(most, expected);
    // A load that gave up waiting would have taken 5 s, so finishing in under 4 s means that none
    // did.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    // Each load holds its thread until all have arrived, so no thread can serve two of them and
    // the ids must number exactly as many as the loads.
    EXPECT_EQ(static_cast<int>(threads.size()), expected);
  }
}

}  // namespace
}  // namespace fendal::service
