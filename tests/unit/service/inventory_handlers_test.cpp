// The chassis, device, facility, tag and Redfish handlers over in-memory
// stores: containment lists on every write, related records, locating a
// device, and the handlers' texts and statuses.
#include <gtest/gtest.h>

#include "inventory_fixture.h"

namespace fendal::service::testing {
namespace {

using ::grpc::StatusCode;
using IDList = std::vector<std::string>;

// Copies a repeated protobuf field into a vector, so that EXPECT_EQ can compare it in order with a
// brace-built IDList and print both sides on a mismatch.
template <class List>
IDList Ids(const List& list) {
  return IDList(list.begin(), list.end());
}

class InventoryHandlersTest : public InventoryTest {};

TEST_F(InventoryHandlersTest, WritesRecomputeBothContainmentLists) {
  // As the expectations show, chassis A holds B, B holds C and device D sits in C. Only A is
  // placed in a facility, F1, which itself lies under F0.
  PutNest();
  // The message's own lists are replaced by the computed ones.
  pb::CreateChassisRequest create;
  create.mutable_chassis()->set_parent_chassis_id("C");
  create.mutable_chassis()->add_ancestor_chassis_ids("bogus");
  pb::CreateChassisResponse created;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().CreateChassis(ctx.get(), create, &created).ok());
  auto stored = chasses.Get(created.chassis().id());
  ASSERT_TRUE(stored);
  // Outermost first, ending with the direct parent: a child of C gets A, B, C. The new chassis is
  // not in its own list, and "bogus" is gone.
  EXPECT_EQ(stored->AncestorChassisIDs, (IDList{"A", "B", "C"}));
  ASSERT_TRUE(stored->AncestorFacilityIDs);  // an empty list, not an absent one
  // The new chassis names no facility itself. Its ancestor A is in F1, but a chassis does not
  // inherit that, so the list is empty and not F0, F1.
  EXPECT_TRUE(stored->AncestorFacilityIDs->empty());
  EXPECT_EQ(Ids(created.chassis().ancestor_chassis_ids()), (IDList{"A", "B", "C"}));

  // A device moved into A takes A's lists; its agent id, absent from the
  // message, stays as stored.
  auto d = *devices.Get("D");
  // Put into the store directly, past the handlers. The update below sends only the device's id
  // and chassis id, so "agent-1" survives only if the handler builds on the stored record.
  d.AgentID = "agent-1";
  devices.Put(d);
  pb::UpdateDeviceRequest update;
  update.mutable_device()->set_id("D");
  update.mutable_device()->set_chassis_id("A");
  pb::UpdateDeviceResponse updated;
  auto ctx2 = Ctx();
  ASSERT_TRUE(Stub().UpdateDevice(ctx2.get(), update, &updated).ok());
  // A device's chassis list includes the chassis it sits in, hence A alone. Its facilities come
  // from that chassis, F1 with its parent F0 in front.
  EXPECT_EQ(devices.Get("D")->AncestorChassisIDs, (IDList{"A"}));
  EXPECT_EQ(devices.Get("D")->AncestorFacilityIDs, (IDList{"F0", "F1"}));
  EXPECT_EQ(devices.Get("D")->AgentID, "agent-1");

  // A new device without chassis stores two empty lists.
  pb::CreateDeviceRequest lone;
  lone.mutable_device()->set_name("lone");
  pb::CreateDeviceResponse lone_created;
  auto ctx3 = Ctx();
  ASSERT_TRUE(Stub().CreateDevice(ctx3.get(), lone, &lone_created).ok());
  auto lone_stored = devices.Get(lone_created.device().id());
  // The lists are optionals, so their presence is asserted first; the next line dereferences them.
  ASSERT_TRUE(lone_stored && lone_stored->AncestorChassisIDs && lone_stored->AncestorFacilityIDs);
  EXPECT_TRUE(lone_stored->AncestorChassisIDs->empty() && lone_stored->AncestorFacilityIDs->empty());
}

TEST_F(InventoryHandlersTest, FailuresAreLoggedUnderEachHandlersText) {
  PutNest();
  Error down = Error::New("store down");
  // One row: the call to make, how to arm and disarm one store fault, and the exact log lines
  // expected. The id comes last with a default, so that rows working on chassis C can leave it
  // out.
  struct Case {
    const char* method;
    std::function<void()> fail;
    std::function<void()> heal;
    std::vector<std::string> lines;
    std::string id = "C";
  };
  // A method has one row for each store call that can fail on its way, since each stage logs its
  // own text: CreateChassis fails at the chassis ancestry, the facility ancestry or the write. An
  // empty Error passed to Fail, FailFind or FailList disarms the fault. LocateDevice expects two
  // lines in order, first the locator's under "DeviceLocator", then the handler's.
  const Case cases[] = {
      {"CreateChassis", [&] { chasses.Fail("FindAncestry", down); }, [&] { chasses.Fail("FindAncestry", {}); },
       {ErrorLine("Failed finding chassis ancestry for chassis", "store down")}},
      {"CreateChassis", [&] { facilities.Fail("FindAncestry", down); }, [&] { facilities.Fail("FindAncestry", {}); },
       {ErrorLine("Failed finding facility ancestry for chassis", "store down")}},
      {"CreateChassis", [&] { chasses.Fail("Create", down); }, [&] { chasses.Fail("Create", {}); },
       {ErrorLine("Failed creating new chassis", "store down")}},
      {"UpdateChassis", [&] { chasses.Fail("Update", down); }, [&] { chasses.Fail("Update", {}); },
       {ErrorLine("Failed updating chassis", "store down")}},
      {"UpdateChassis", [&] { chasses.FailFind("C", down); }, [&] { chasses.FailFind("C", {}); },
       {ErrorLine("Failed finding chassis", "store down")}},
      {"FindChassis", [&] { chasses.FailFind("C", down); }, [&] { chasses.FailFind("C", {}); },
       {ErrorLine("Failed finding chassis", "store down")}},
      {"FindChasses", [&] { chasses.FailList(down); }, [&] { chasses.FailList({}); },
       {ErrorLine("Failed finding chasses", "store down")}},
      {"DeleteChassis", [&] { chasses.Fail("DeleteSoftlyByID", down); }, [&] { chasses.Fail("DeleteSoftlyByID", {}); },
       {ErrorLine("Failed deleting chassis", "store down")}},
      {"CreateDevice", [&] { chasses.Fail("FindAncestry", down); }, [&] { chasses.Fail("FindAncestry", {}); },
       {ErrorLine("Failed finding chassis ancestry for device", "store down")}},
      {"CreateDevice", [&] { facilities.Fail("FindAncestry", down); }, [&] { facilities.Fail("FindAncestry", {}); },
       {ErrorLine("Failed finding facility ancestry for device", "store down")}},
      {"CreateDevice", [&] { devices.Fail("Create", down); }, [&] { devices.Fail("Create", {}); },
       {ErrorLine("Failed creating new device", "store down")}},
      {"UpdateDevice", [&] { devices.FailFind("D", down); }, [&] { devices.FailFind("D", {}); },
       {ErrorLine("Failed finding device", "store down")}, "D"},
      {"UpdateDevice", [&] { devices.Fail("Update", down); }, [&] { devices.Fail("Update", {}); },
       {ErrorLine("Failed updating device", "store down")}, "D"},
      {"FindDevices", [&] { devices.FailList(down); }, [&] { devices.FailList({}); },
       {ErrorLine("Failed finding devices", "store down")}, "D"},
      {"DeleteDevice", [&] { devices.Fail("DeleteSoftlyByID", down); }, [&] { devices.Fail("DeleteSoftlyByID", {}); },
       {ErrorLine("Failed deleting device", "store down")}, "D"},
      {"LocateDevice", [&] { chasses.FailFind("C", down); }, [&] { chasses.FailFind("C", {}); },
       {ErrorLine("Failed looking up chassis", "store down", "DeviceLocator"),
        ErrorLine("Failed locating device", "store down")},
       "D"},
      {"CreateFacility", [&] { facilities.Fail("Create", down); }, [&] { facilities.Fail("Create", {}); },
       {ErrorLine("Failed creating new facility", "store down")}},
      {"UpdateFacility", [&] { facilities.Fail("Update", down); }, [&] { facilities.Fail("Update", {}); },
       {ErrorLine("Failed updating facility", "store down")}, "F1"},
      {"FindFacilities", [&] { facilities.FailList(down); }, [&] { facilities.FailList({}); },
       {ErrorLine("Failed finding facilities", "store down")}},
      {"DeleteFacility", [&] { facilities.Fail("DeleteSoftlyByID", down); },
       [&] { facilities.Fail("DeleteSoftlyByID", {}); }, {ErrorLine("Failed deleting facility", "store down")}, "F1"},
      {"CreateTag", [&] { tags.Fail("Create", down); }, [&] { tags.Fail("Create", {}); },
       {ErrorLine("Failed creating new tag", "store down")}},
      {"FindTag", [&] { tags.FailFind("T", down); }, [&] { tags.FailFind("T", {}); },
       {ErrorLine("Failed finding tag", "store down")}, "T"},
      {"FindTags", [&] { tags.FailList(down); }, [&] { tags.FailList({}); },
       {ErrorLine("Failed finding tags", "store down")}},
      {"UpdateTag", [&] { tags.Fail("Update", down); }, [&] { tags.Fail("Update", {}); },
       {ErrorLine("Failed updating tag", "store down")}, "T"},
  };
  // UpdateTag answers "not found" for an unknown id, so T has to be stored for the injected error
  // to be what the call reports.
  tags.Put([] {
    model::Tag t;
    t.ID = "T";
    return t;
  }());
  // The rows share the same stores and run in order. The checks are EXPECT and not ASSERT, because
  // an ASSERT would return with the fault still armed and skip the rows that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    c.fail();
    auto req = RequestFor(c.method, c.id);
    // rfind with position 0 matches only at the start, so this is a prefix test: "CreateTag"
    // passes, "UpdateTag" does not. Create requests then go out without an id.
    if (std::string(c.method).rfind("Create", 0) == 0) SetID(req.get(), "");
    if (std::string(c.method) == "CreateChassis" || std::string(c.method) == "CreateDevice") {
      // A parent (or chassis) in a facility, so that both ancestry queries run.
      auto* m = req->GetReflection()->MutableMessage(req.get(), req->GetDescriptor()->field(0));
      // The request's first field is reached by reflection as a plain Message, so the cast finds
      // out which of the two types it is; it gives null for the other.
      if (auto* chassis = dynamic_cast<pb::Chassis*>(m)) {
        chassis->set_parent_chassis_id("A");
        // The chassis must name F1 itself, as it would not take over the facility of its parent A.
        chassis->set_facility_id("F1");
      } else if (auto* device = dynamic_cast<pb::Device*>(m)) {
        // A device takes its facility through its chassis, so it needs one that is directly in F1.
        // The Put is repeated in each CreateDevice row and only overwrites the same record.
        chasses.Put(fakes::MakeChassis("E", "", "F1"));
        device->set_chassis_id("E");
      }
    }
    ::grpc::Status s = Call(c.method, *req);
    // The caller sees the store's own error text under INTERNAL; the handler's text goes to the
    // log alone.
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "store down");
    // The whole list is compared, so an extra line fails the row too. This relies on TakeLines
    // giving only the lines logged since it was last called.
    EXPECT_EQ(TakeLines(), c.lines);
    // Must run before the next row: a fault left armed, such as the one on FindAncestry, would
    // also hit later methods that use the same store.
    c.heal();
  }
}

TEST_F(InventoryHandlersTest, UnknownIDsAndMissingRecords) {
  PutNest();
  // Finds, updates and LocateDevice answer the plain "not found", while the deletes name the kind
  // of record.
  const std::pair<const char*, const char*> not_found[] = {
      {"FindChassis", "not found"},     {"DeleteChassis", "No such chassis"}, {"UpdateChassis", "not found"},
      {"FindDevice", "not found"},      {"DeleteDevice", "No such device"},   {"LocateDevice", "not found"},
      {"FindFacility", "not found"},    {"DeleteFacility", "No such facility"},
      {"FindTag", "not found"},         {"DeleteTag", "No such tag"},          {"UpdateTag", "not found"},
      {"FindRedfishComputerSystem", "not found"},
  };
  for (const auto& [method, text] : not_found) {
    SCOPED_TRACE(method);
    ::grpc::Status s = Call(method, *RequestFor(method, "nope"));
    EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), text);
    // A missing record is an ordinary answer and not a failure of the store, so nothing is logged.
    EXPECT_TRUE(TakeLines().empty());
  }
  // A device naming a chassis that does not exist is refused before anything is written.
  devices.calls.clear();
  pb::CreateDeviceRequest req;
  req.mutable_device()->set_chassis_id("gone");
  pb::CreateDeviceResponse resp;
  auto ctx = Ctx();
  ::grpc::Status s = Stub().CreateDevice(ctx.get(), req, &resp);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  // The call log was cleared just before, so an empty log shows that the device store was not
  // touched at all: the missing chassis ended the call first.
  EXPECT_TRUE(devices.calls.empty());

  for (const char* method : {"CreateChassis", "UpdateChassis", "CreateDevice", "UpdateDevice", "CreateFacility",
                             "UpdateFacility", "CreateTag", "UpdateTag", "UpsertRedfishComputerSystem"}) {
    SCOPED_TRACE(method);
    auto empty = RequestFor(method, "");
    // Removes every field, so the request lacks the record message itself and not merely its id.
    // That is what earns INVALID_ARGUMENT.
    empty->Clear();
    EXPECT_EQ(Call(method, *empty).error_code(), StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(InventoryHandlersTest, LocateDeviceGivesNearestFacilityAndTeam) {
  PutNest();
  pb::LocateDeviceRequest req;
  req.set_id("D");
  pb::LocateDeviceResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().LocateDevice(ctx.get(), req, &resp).ok());
  // The search climbs from D's chassis C through B to A, the first one with a facility, and so
  // answers F1 and not F1's parent F0. The team is that of the chassis, TC, although the device
  // has its own team TD.
  EXPECT_EQ(resp.device().id(), "D");
  EXPECT_EQ(resp.chassis().id(), "C");
  EXPECT_EQ(resp.facility().id(), "F1");
  EXPECT_EQ(resp.team().id(), "TC");

  // Parents in a loop: the call ends, without a facility and without an error.
  auto a = *chasses.Get("A");
  // A is the only chassis in the nest with a facility. Left in place, F1 would end the climb
  // before it could go round from C to B to A and back to C.
  a.FacilityID.clear();
  a.ParentChassisID = "C";
  chasses.Put(a);
  pb::LocateDeviceResponse looped;
  auto ctx2 = Ctx();
  ASSERT_TRUE(Stub().LocateDevice(ctx2.get(), req, &looped).ok());
  // The chassis is still answered, although the climb above it found no facility.
  EXPECT_EQ(looped.chassis().id(), "C");
  EXPECT_FALSE(looped.has_facility());

  // Without a chassis: the device's team, no chassis, no facility.
  auto d = *devices.Get("D");
  d.ChassisID.clear();
  devices.Put(d);
  pb::LocateDeviceResponse alone;
  auto ctx3 = Ctx();
  ASSERT_TRUE(Stub().LocateDevice(ctx3.get(), req, &alone).ok());
  EXPECT_FALSE(alone.has_chassis());
  EXPECT_FALSE(alone.has_facility());
  // With no chassis to supply a team, the answer falls back to the device's own.
  EXPECT_EQ(alone.team().id(), "TD");
}

TEST_F(InventoryHandlersTest, FindWithRelatedRecordsOnlyWhenAsked) {
  PutNest();
  auto d = *devices.Get("D");
  // The record goes straight into the store, where no handler computes its lists, so the test
  // fills in the list itself. The three ids here give the three related chassis counted below.
  d.AncestorChassisIDs = IDList{"A", "B", "C"};
  devices.Put(d);
  pb::FindDeviceRequest req;
  req.set_id("D");
  pb::FindDeviceResponse plain;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindDevice(ctx.get(), req, &plain).ok());
  // Not asked for means the message is absent, not present and empty.
  EXPECT_FALSE(plain.has_relations());

  req.set_include_related(true);
  pb::FindDeviceResponse related;
  auto ctx2 = Ctx();
  ASSERT_TRUE(Stub().FindDevice(ctx2.get(), req, &related).ok());
  ASSERT_TRUE(related.has_relations());
  EXPECT_EQ(related.relations().chasses_size(), 3);

  // A device type that names no record fails only the call with related records.
  d.DeviceTypeID = "gone";
  devices.Put(d);
  pb::FindDeviceResponse failed;
  auto ctx3 = Ctx();
  ::grpc::Status s = Stub().FindDevice(ctx3.get(), req, &failed);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "not found");
  // Unlike a plain miss on the device itself, a missing related record is logged, though the
  // status is still NOT_FOUND.
  EXPECT_EQ(TakeLines(), IDList{ErrorLine("Failed loading device types for sideload", "not found")});

  pb::FindChassisRequest chassis_req;
  chassis_req.set_id("A");
  chassis_req.set_include_related(true);
  pb::FindChassisResponse chassis;
  auto ctx4 = Ctx();
  ASSERT_TRUE(Stub().FindChassis(ctx4.get(), chassis_req, &chassis).ok());
  // Chassis A has nothing to relate, yet the message is set, with zero bytes of content. A client
  // can so tell "asked, none found" from "not asked".
  EXPECT_TRUE(chassis.has_relations());
  EXPECT_EQ(chassis.relations().ByteSizeLong(), 0u);
}

TEST_F(InventoryHandlersTest, FacilityAndTagUpdatesReplaceEveryMutableField) {
  model::Tag t;
  t.ID = "T";
  t.Name = "old";
  t.HtmlColor = "#fff";
  t.CreatedByUserID = "maker";
  tags.Put(t);
  pb::UpdateTagRequest req;
  req.mutable_tag()->set_id("T");
  // The request carries a name but no colour. The update does not merge, so the stored "#fff"
  // becomes empty, while the creator, which is not open to updates, stays "maker".
  req.mutable_tag()->set_name("new");
  pb::UpdateTagResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().UpdateTag(ctx.get(), req, &resp).ok());
  EXPECT_EQ(tags.Get("T")->Name, "new");
  EXPECT_EQ(tags.Get("T")->HtmlColor, "");
  EXPECT_EQ(tags.Get("T")->CreatedByUserID, "maker");

  pb::FindFacilitiesRequest list;
  // The handler passes "{{nil}}" on as ordinary text; it neither interprets it nor turns it into
  // an absent value.
  list.mutable_filter()->set_owner_team_id("{{nil}}");
  list.mutable_filter()->mutable_owner_account_id_or_one_of_owner_team_ids()->set_account_id("u");
  list.mutable_filter()->mutable_owner_account_id_or_one_of_owner_team_ids()->add_team_ids("t1");
  pb::FindFacilitiesResponse listed;
  auto ctx2 = Ctx();
  ASSERT_TRUE(Stub().FindFacilities(ctx2.get(), list, &listed).ok());
  const auto& filter = facilities.last_filter;
  // The fake store keeps the last filter it was given, which shows how the handler translated the
  // message. The optional is asserted before it is dereferenced.
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->OwnerTeamID, std::optional<std::string>("{{nil}}"));
  // A filter field the message leaves out stays absent; an empty string here would be a condition
  // of its own.
  EXPECT_FALSE(filter->OwnerUserID);
  ASSERT_TRUE(filter->OwnerUserIDOrOneOfOwnerTeamIDs);
  EXPECT_EQ(filter->OwnerUserIDOrOneOfOwnerTeamIDs->UserID, "u");
}

TEST_F(InventoryHandlersTest, RedfishUpsertsReplaceWholeAndAnswerWhatWasStored) {
  pb::UpsertRedfishComputerSystemRequest first;
  first.set_id("D");
  first.mutable_redfish_computer_system()->set_host_name("h1");
  first.mutable_redfish_computer_system()->set_model("m1");
  pb::UpsertRedfishComputerSystemResponse answered;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().UpsertRedfishComputerSystem(ctx.get(), first, &answered).ok());
  EXPECT_EQ(answered.redfish_computer_system().host_name(), "h1");

  pb::UpsertRedfishComputerSystemRequest second;
  second.set_id("D");
  // Leaves out the model on purpose. A merging upsert would keep "m1" from the first call, so
  // has_model must be false afterwards.
  second.mutable_redfish_computer_system()->set_host_name("h2");
  auto ctx2 = Ctx();
  ASSERT_TRUE(Stub().UpsertRedfishComputerSystem(ctx2.get(), second, &answered).ok());
  pb::FindRedfishComputerSystemRequest find;
  find.set_id("D");
  pb::FindRedfishComputerSystemResponse found;
  auto ctx3 = Ctx();
  ASSERT_TRUE(Stub().FindRedfishComputerSystem(ctx3.get(), find, &found).ok());
  EXPECT_EQ(found.redfish_computer_system().host_name(), "h2");
  EXPECT_FALSE(found.redfish_computer_system().has_model());

  // Only the id is missing now and the system is still there. This case answers INTERNAL with its
  // own text, whereas a request without the system is INVALID_ARGUMENT.
  second.clear_id();
  auto ctx4 = Ctx();
  ::grpc::Status s = Stub().UpsertRedfishComputerSystem(ctx4.get(), second, &answered);
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "A device id is required");

  pb::UpsertRedfishEthernetInterfacesRequest none;
  none.set_id("D");
  pb::UpsertRedfishEthernetInterfacesResponse none_answered;
  auto ctx5 = Ctx();
  // No interfaces is a valid list to store, so the call succeeds and answers an empty list.
  ASSERT_TRUE(Stub().UpsertRedfishEthernetInterfaces(ctx5.get(), none, &none_answered).ok());
  EXPECT_EQ(none_answered.redfish_ethernet_interfaces_size(), 0);
}

}  // namespace
}  // namespace fendal::service::testing
