// The schema as the generated descriptor pool holds it: every file linked in,
// the published totals, the Store service's methods, and the layout rules that
// server reflection exposes (imports, presence, reserved numbers, no options).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fendal/store/v1/store_service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The trailing slash matters twice: a path is built as kDir + stem + ".proto", so "team" becomes
// "fendal/store/v1/team.proto", and the same text is the prefix that picks the schema's own files
// out of everything registered.
constexpr const char* kDir = "fendal/store/v1/";

// The hand-kept list that the other tests walk through SchemaFiles. A new schema file needs its
// stem here and a higher count of 82 in the first test; one ending in _ops also raises the 41 in
// the import test. No test relies on the order of the list, because the comparisons built from it
// use sets or sort first.
const std::vector<std::string>& Stems() {
  static const std::vector<std::string> stems = {
      "account", "account_metrics_stream_ops", "account_ops", "api_key", "api_key_ops", "application",
      "application_ops", "chassis", "chassis_metrics_stream_ops", "chassis_ops", "chassis_type",
      "chassis_type_ops", "data_source", "data_source_ops", "device", "device_config", "device_config_ops",
      "device_metrics_stream_ops", "device_ops", "device_tunnel_ops", "device_type", "device_type_ops",
      "endpoint", "endpoint_ops", "enums", "error", "facility", "facility_metrics_stream_ops", "facility_ops",
      "file_group", "file_group_ops", "file_info", "file_info_ops", "file_ops", "hat", "hat_ops", "hat_type",
      "hat_type_ops", "invite", "invite_ops", "lambda", "lambda_ops", "lambda_trigger_type",
      "lambda_trigger_type_ops", "linked_account", "linked_account_ops", "luarocks", "metric", "metric_ops",
      "ops", "plan", "plan_ops", "redfish_action", "redfish_computer_system", "redfish_computer_system_ops",
      "redfish_enums", "redfish_ethernet_interface", "redfish_ethernet_interface_ops", "redfish_ip",
      "redfish_location", "role", "role_ops", "service", "service_instance", "service_instance_ops",
      "service_ops", "ssh_key", "ssh_key_ops", "store_service", "stripe_checkout_session",
      "stripe_checkout_session_ops", "subscription", "subscription_ops", "tag", "tag_ops", "team",
      "team_metrics_stream_ops", "team_ops", "template", "template_ops", "token_ops", "tracking_ops",
  };
  // The vector is built on the first call and lives until the program ends, so callers may keep
  // the reference.
  return stems;
}

// The schema files, looked up by path in the generated pool (which builds each
// from the descriptors that the linked message code registered).
std::vector<const FileDescriptor*> SchemaFiles() {
  std::vector<const FileDescriptor*> files;
  for (const auto& stem : Stems()) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(kDir + stem + ".proto");
    // A stem that the pool cannot find is left out without a failure here. The tests that loop
    // over the result would then check fewer files, which is why the first test asserts that all
    // 82 came back.
    if (f) files.push_back(f);
  }
  return files;
}

// Every message of a file, nested ones included, but not the entry messages the
// generator makes for map fields.
void ForEachMessage(const FileDescriptor* file, const std::function<void(const Descriptor*)>& fn) {
  // The lambda is held in a std::function because it calls itself by name, which an auto variable
  // cannot do in its own initializer. It captures by reference, so it must not outlive this call.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    // The generator nests an entry message, marked with the map_entry option, in the message that
    // holds the map field. Returning before fn keeps these out of the message totals and out of
    // the check that no message carries options.
    if (d->options().map_entry()) return;
    // The outer message is visited before the ones nested in it, and siblings in declaration
    // order.
    fn(d);
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
}

// Gives null when no such service is registered, so the tests of its methods assert on the result
// before they use it.
const ServiceDescriptor* Store() {
  return DescriptorPool::generated_pool()->FindServiceByName("fendal.store.v1.Store");
}

TEST(SchemaDescriptors, EveryFileIsRegisteredWithThePackage) {
  // The registry lists what the linked code registered: all 82 files, including
  // error.proto, which no other file imports and no code names.
  std::vector<std::string> registered;
  // The database holds the encoded files as they were registered, while the pool builds
  // descriptors only when asked. Listing the database therefore also shows a file that nothing has
  // looked up yet.
  ASSERT_TRUE(DescriptorPool::internal_generated_database()->FindAllFileNames(&registered));
  std::set<std::string> ours;
  // rfind with position 0 can match only at the start of the name, which makes this a prefix test.
  // It drops the google/protobuf files that are registered in the same database.
  for (const auto& name : registered)
    if (name.rfind(kDir, 0) == 0) ours.insert(name);
  std::set<std::string> expected;
  for (const auto& stem : Stems()) expected.insert(kDir + stem + ".proto");
  // Equality of the sets fails in both directions: for a file linked in but missing from Stems,
  // and for a stem whose file was not linked.
  EXPECT_EQ(ours, expected);

  const auto files = SchemaFiles();
  // This catches what the sets above cannot. A stem listed twice collapses in a set, but it would
  // make this vector 83 long.
  ASSERT_EQ(files.size(), 82u);
  for (const FileDescriptor* f : files) {
    EXPECT_EQ(f->package(), "fendal.store.v1") << f->name();
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3) << f->name();
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName("fendal.store.v1.ErrorObjects"), nullptr);
}

TEST(SchemaDescriptors, Totals) {
  // These counters are summed over all files by the loops below and compared with fixed totals at
  // the end, so a deliberate schema change has to update the matching numbers there.
  int messages = 0, nested = 0, enums = 0, enum_values = 0, fields = 0, map_entry_fields = 0, optional = 0,
      oneofs = 0, one_member_oneofs = 0, maps = 0;
  for (const FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->enum_type_count(); ++i) {
      // Only enums at file level are counted here. The check inside ForEachMessage that no message
      // declares an enum of its own is what makes 12 and 64 complete.
      ++enums;
      enum_values += f->enum_type(i)->value_count();
    }
    ForEachMessage(f, [&](const Descriptor* d) {
      ++messages;
      // containing_type is null for a message declared directly in a file, so this counts only the
      // messages declared inside another one. They are part of the 430 as well.
      if (d->containing_type()) ++nested;
      EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
      // A map field counts as one field here, and so does each member of a oneof. The key and
      // value of a map are fields of its entry message, which ForEachMessage skips, so they are
      // added up separately below.
      fields += d->field_count();
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* fd = d->field(i);
        // This asks for the keyword itself. has_presence would also be true for plain sub-message
        // fields and oneof members, and would give a larger number.
        if (fd->has_optional_keyword()) ++optional;
        if (fd->is_map()) {
          ++maps;
          map_entry_fields += fd->message_type()->field_count();
        }
      }
      // Proto3 `optional` makes a synthetic oneof per field; only declared
      // oneofs count.
      oneofs += d->real_oneof_decl_count();
      // Descriptors list the declared oneofs before the synthetic ones, so indexes below
      // real_oneof_decl_count reach only declared oneofs.
      for (int i = 0; i < d->real_oneof_decl_count(); ++i)
        if (d->oneof_decl(i)->field_count() == 1) ++one_member_oneofs;
    });
  }
  EXPECT_EQ(messages, 430);
  EXPECT_EQ(nested, 30);
  EXPECT_EQ(enums, 12);
  EXPECT_EQ(enum_values, 64);
  // Declared fields; with the key and value of the generated map entries the
  // total is 1,142.
  EXPECT_EQ(fields, 1114);
  // Each entry message has two fields, key and value, so the 14 maps add 28: 1114 + 28 = 1142.
  EXPECT_EQ(fields + map_entry_fields, 1142);
  EXPECT_EQ(optional, 412);
  // The 14 are the ten `owner` oneofs listed in OwnerOneofs plus one more in each of Metric,
  // LambdaRunAt, Endpoint and DeviceConfig.Endpoint.
  EXPECT_EQ(oneofs, 14);
  EXPECT_EQ(one_member_oneofs, 4);  // owner of Team, ServiceInstance, Endpoint, DeviceConfig.Endpoint
  EXPECT_EQ(maps, 14);
}

TEST(SchemaDescriptors, StoreMethodsInDeclarationOrder) {
  // The binding's method table follows this order.
  const std::vector<std::string> order = {
      "CreateAccount", "CreateApiKey", "CreateApplication", "CreateChassis", "CreateChassisType",
      "CreateDataSource", "CreateDevice", "CreateDeviceType", "CreateEndpoint", "CreateFacility",
      "CreateFileGroup", "CreateHat", "CreateHatType", "CreateInvite", "CreateLambda", "CreateLambdaTriggerType",
      "CreateLinkedAccount", "CreatePlan", "CreateRole", "CreateService", "CreateServiceInstance", "CreateSshKey",
      "CreateStripeCheckoutSession", "CreateSubscription", "CreateTag", "CreateTeam", "CreateTemplate",
      "CreateTokens", "CreateOrFindDeviceConfig", "DeleteAccount", "DeleteApiKey", "DeleteApplication",
      "DeleteChassis", "DeleteChassisType", "DeleteDataSource", "DeleteDevice", "DeleteDeviceType",
      "DeleteEndpoint", "DeleteFacility", "DeleteFileGroup", "DeleteHat", "DeleteHatType", "DeleteInvite",
      "DeleteLambda", "DeleteLambdaTriggerType", "DeleteLinkedAccount", "DeletePlan", "DeleteRole",
      "DeleteService", "DeleteServiceInstance", "DeleteSshKey", "DeleteSubscription", "DeleteTag", "DeleteTeam",
      "DeleteTemplate", "DeviceTunnelEnqueueDeviceReply", "DeviceTunnelEnqueueToDeviceOutbox",
      "DeviceTunnelReceiveReplyFromDevice", "FindAccessToken", "FindAccount", "FindApiKey", "FindApplication",
      "FindChassis", "FindChassisType", "FindDataSource", "FindDevice", "FindDeviceConfig", "FindDeviceType",
      "FindEndpoint", "FindFacility", "FindFileGroup", "FindFileInfo", "FindHat", "FindHatType", "FindInvite",
      "FindLambda", "FindLambdaTriggerType", "FindLinkedAccount", "FindPlan", "FindRedfishComputerSystem",
      "FindRefreshToken", "FindRole", "FindService", "FindServiceInstance", "FindSshKey",
      "FindStripeCheckoutSession", "FindSubscription", "FindTag", "FindTeam", "FindTemplate", "FindAccounts",
      "FindApiKeys", "FindApplications", "FindChasses", "FindChassisTypes", "FindDataSources", "FindDevices",
      "FindDeviceTypes", "FindEndpoints", "FindFacilities", "FindFileGroups", "FindFileInfos", "FindHats",
      "FindHatTypes", "FindInvites", "FindLambdas", "FindLambdaTriggerTypes", "FindLinkedAccounts", "FindPlans",
      "FindRoles", "FindServiceInstances", "FindServices", "FindSshKeys", "FindSubscriptions", "FindTags",
      "FindTeams", "FindTemplates", "LocateDevice", "Noop", "StoreMetrics", "StreamAccountMetrics",
      "StreamChassisMetrics", "StreamDeviceMetrics", "StreamDeviceTunnelOutbox", "StreamFacilityMetrics",
      "StreamTeamMetrics", "StreamDownloadedFile", "StreamUploadedFile", "TrackActiveAccount",
      "TrackActiveDevice", "UpdateAccount", "UpdateApiKey", "UpdateApplication", "UpdateChassis",
      "UpdateChassisType", "UpdateDataSource", "UpdateDevice", "UpdateDeviceType", "UpdateEndpoint",
      "UpdateFacility", "UpdateFileGroup", "UpdateHat", "UpdateHatType", "UpdateLambda", "UpdateLambdaTriggerType",
      "UpdateLinkedAccount", "UpdatePlan", "UpdateRole", "UpdateService", "UpdateServiceInstance", "UpdateSshKey",
      "UpdateTag", "UpdateTeam", "UpdateTemplate", "UpsertRedfishComputerSystem", "UpsertRedfishEthernetInterfaces",
  };
  const ServiceDescriptor* store = Store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->file()->name(), "fendal/store/v1/store_service.proto");
  std::vector<std::string> names;
  // method(i) follows the order of declaration in the .proto file. Moving a method fails the
  // comparison below even when the set of names stays the same.
  for (int i = 0; i < store->method_count(); ++i) names.push_back(store->method(i)->name());
  // Checked apart from the names so that an added or lost method shows up as a plain count before
  // the long list comparison.
  EXPECT_EQ(names.size(), 156u);
  EXPECT_EQ(names, order);
  // Ethernet interfaces have an upsert method but no find method of their own; looking up an
  // undeclared name gives null.
  EXPECT_EQ(store->FindMethodByName("FindRedfishEthernetInterfaces"), nullptr);
}

TEST(SchemaDescriptors, StreamingMethodsAndMessageNames) {
  const ServiceDescriptor* store = Store();
  ASSERT_NE(store, nullptr);
  // `used` collects request and response names together, so a message shared by two methods, or
  // used in both directions, is caught.
  std::set<std::string> server_streaming, client_streaming, used;
  int unary = 0;
  for (int i = 0; i < store->method_count(); ++i) {
    const MethodDescriptor* m = store->method(i);
    // No method streams both ways. This also makes the three groups below disjoint, so their sizes
    // must add up to the method count: 148 unary, 7 server streaming and 1 client streaming give
    // 156.
    EXPECT_FALSE(m->client_streaming() && m->server_streaming()) << m->name();
    if (m->server_streaming()) server_streaming.insert(m->name());
    if (m->client_streaming()) client_streaming.insert(m->name());
    if (!m->server_streaming() && !m->client_streaming()) ++unary;
    // The message names follow from the method name: Noop must take fendal.store.v1.NoopRequest
    // and return fendal.store.v1.NoopResponse. Comparing full names also rules out types from
    // other packages, such as google.protobuf.Empty.
    EXPECT_EQ(m->input_type()->full_name(), "fendal.store.v1." + m->name() + "Request");
    EXPECT_EQ(m->output_type()->full_name(), "fendal.store.v1." + m->name() + "Response");
    // insert(...).second is false when the name was already in the set, so a reused message fails
    // at the second method that uses it.
    EXPECT_TRUE(used.insert(m->input_type()->full_name()).second) << m->name();
    EXPECT_TRUE(used.insert(m->output_type()->full_name()).second) << m->name();
  }
  EXPECT_EQ(unary, 148);
  EXPECT_EQ(server_streaming,
            (std::set<std::string>{"StreamAccountMetrics", "StreamChassisMetrics", "StreamDeviceMetrics",
                                   "StreamDeviceTunnelOutbox", "StreamFacilityMetrics", "StreamTeamMetrics",
                                   "StreamDownloadedFile"}));
  EXPECT_EQ(client_streaming, std::set<std::string>{"StreamUploadedFile"});
}

// The files that define the types a file's fields and methods use.
std::set<std::string> UsedFiles(const FileDescriptor* f) {
  std::set<std::string> used;
  auto use_field = [&](const FieldDescriptor* fd) {
    // The message type of a map field is the generated entry, which lives in the same file as the
    // field and would hide the real dependency. The value type is looked up through the entry
    // instead. A key cannot be a message or an enum, so it never needs an import.
    if (fd->is_map()) {
      const FieldDescriptor* value = fd->message_type()->map_value();
      if (value->message_type()) used.insert(value->message_type()->file()->name());
      if (value->enum_type()) used.insert(value->enum_type()->file()->name());
      return;
    }
    // message_type and enum_type are null for fields of other kinds, so a scalar field adds
    // nothing to the set.
    if (fd->message_type()) used.insert(fd->message_type()->file()->name());
    if (fd->enum_type()) used.insert(fd->enum_type()->file()->name());
  };
  ForEachMessage(f, [&](const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) use_field(d->field(i));
  });
  // Methods are a second source of imports: a file that declares a service needs the files of its
  // request and response types even when no message field uses them.
  for (int s = 0; s < f->service_count(); ++s)
    for (int i = 0; i < f->service(s)->method_count(); ++i) {
      used.insert(f->service(s)->method(i)->input_type()->file()->name());
      used.insert(f->service(s)->method(i)->output_type()->file()->name());
    }
  // Types defined in the file itself put its own name in the set, but a file does not import
  // itself. The call does nothing when the name is absent.
  used.erase(f->name());
  return used;
}

TEST(SchemaDescriptors, EachFileImportsExactlyTheFilesItUses) {
  std::map<std::string, int> well_known;
  for (const FileDescriptor* f : SchemaFiles()) {
    std::set<std::string> deps;
    for (int i = 0; i < f->dependency_count(); ++i) {
      deps.insert(f->dependency(i)->name());
      // Each file lists a dependency once, so the counter for a google/protobuf file ends up as
      // the number of schema files that import it.
      if (f->dependency(i)->name().rfind("google/protobuf/", 0) == 0) ++well_known[f->dependency(i)->name()];
    }
    // Without public imports, a file reaches types only through its own import list, which is what
    // allows the exact comparison on the next line.
    EXPECT_EQ(f->public_dependency_count(), 0) << f->name();
    // protoc already rejects a type whose file is not imported, so the mistake this can still find
    // is an import that nothing uses any more.
    EXPECT_EQ(deps, UsedFiles(f)) << f->name();
  }
  // operator[] gives 0 for a file that nobody imports, so a lost import shows up as a wrong count.
  EXPECT_EQ(well_known["google/protobuf/timestamp.proto"], 28);
  // These 26 are the operation files of the resources in CrudFamily; each has a list request with
  // a field mask.
  EXPECT_EQ(well_known["google/protobuf/field_mask.proto"], 26);
  EXPECT_EQ(well_known["google/protobuf/duration.proto"], 2);
  EXPECT_EQ(well_known["google/protobuf/any.proto"], 1);

  // The service file imports the 41 operation files, in alphabetical order.
  const FileDescriptor* service = Store()->file();
  std::vector<std::string> imports;
  // Imports stay in their declared order here, unlike in the set comparison above, so this part
  // checks the alphabetical order too.
  for (int i = 0; i < service->dependency_count(); ++i) imports.push_back(service->dependency(i)->name());
  std::vector<std::string> ops;
  // The length test comes first because size() - 4 is unsigned and would wrap round for "hat" or
  // "tag", and compare would then throw. The "ops" stem is also left out, as it lacks the
  // underscore.
  for (const auto& stem : Stems())
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, "_ops") == 0) ops.push_back(kDir + stem + ".proto");
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops.size(), 41u);
  EXPECT_EQ(imports, ops);
}

TEST(SchemaDescriptors, NoOptionsExtensionsOrRanges) {
  for (const FileDescriptor* f : SchemaFiles()) {
    // An options message with no option set encodes to nothing, so a size of 0 covers every option
    // at once. Custom options count too, even those kept as unknown fields.
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
    EXPECT_EQ(f->extension_count(), 0) << f->name();
    for (int i = 0; i < f->enum_type_count(); ++i) {
      const EnumDescriptor* e = f->enum_type(i);
      EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->full_name();
      for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->options().ByteSizeLong(), 0u);
    }
    for (int s = 0; s < f->service_count(); ++s) {
      EXPECT_EQ(f->service(s)->options().ByteSizeLong(), 0u);
      for (int m = 0; m < f->service(s)->method_count(); ++m)
        EXPECT_EQ(f->service(s)->method(m)->options().ByteSizeLong(), 0u);
    }
    // The walk skips map entry messages. They carry the map_entry option by construction and would
    // fail the first check.
    ForEachMessage(f, [&](const Descriptor* d) {
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
      EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
      EXPECT_EQ(d->reserved_name_count(), 0) << d->full_name();
      // Reserved numbers are declared one at a time, in ascending order.
      for (int i = 0; i < d->reserved_range_count(); ++i) {
        // The end of a reserved range is exclusive, so a single number n is stored as n to n + 1.
        // Writing `reserved 2 to 3` would give start 2 and end 4 and fail, while `reserved 2, 3`
        // makes two ranges and passes.
        EXPECT_EQ(d->reserved_range(i)->end, d->reserved_range(i)->start + 1) << d->full_name();
        if (i > 0) {
          // The strict comparison makes the list that ReservedNumbers returns ascending, so the
          // tests can compare it with a sorted literal.
          EXPECT_LT(d->reserved_range(i - 1)->start, d->reserved_range(i)->start) << d->full_name();
        }
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* fd = d->field(i);
        EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << fd->full_name();
        // json_name and default values are stored in the field's descriptor beside its options, so
        // the size check above does not cover them. A JSON name that was merely derived from the
        // field name does not count.
        EXPECT_FALSE(fd->has_json_name()) << fd->full_name();
        EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
      }
    });
  }
}

// Spells the ranges out as single numbers in declared order: the ranges 2 to 3 and 3 to 4, with
// exclusive ends, become {2, 3}. A message without reserved numbers gives an empty vector.
std::vector<int> ReservedNumbers(const Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->reserved_range_count(); ++i)
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) numbers.push_back(n);
  return numbers;
}

// A nested message is named with a dot, as in "FindChassesResponse.Ancestry". An unknown name
// gives null, which CrudFamily uses to check that a message does not exist.
const Descriptor* Message(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName("fendal.store.v1." + name);
}

// The create, update, delete, find and list messages that 26 resources share,
// with their exceptions, checked against each operation file.
struct CrudMember {
  // The plurals are spelled out because they do not follow from the singular by one rule (Chassis
  // and Chasses, Facility and Facilities). `singular` serves both as the stem of the operation
  // file and as the name of the field that carries the resource.
  std::string resource, singular, plural, plural_field;
  // False for Invite and Subscription, whose update messages must then be absent.
  bool update;
  // The number of field_mask in the list request: 5 for Chassis and Device, 2 for Endpoint and 3
  // for the others.
  int mask_number;
};

TEST(SchemaDescriptors, CrudFamily) {
  const std::vector<CrudMember> members = {
      {"Account", "account", "Accounts", "accounts", true, 3},
      {"ApiKey", "api_key", "ApiKeys", "api_keys", true, 3},
      {"Application", "application", "Applications", "applications", true, 3},
      {"Chassis", "chassis", "Chasses", "chasses", true, 5},
      {"ChassisType", "chassis_type", "ChassisTypes", "chassis_types", true, 3},
      {"DataSource", "data_source", "DataSources", "data_sources", true, 3},
      {"Device", "device", "Devices", "devices", true, 5},
      {"DeviceType", "device_type", "DeviceTypes", "device_types", true, 3},
      {"Endpoint", "endpoint", "Endpoints", "endpoints", true, 2},
      {"Facility", "facility", "Facilities", "facilities", true, 3},
      {"FileGroup", "file_group", "FileGroups", "file_groups", true, 3},
      {"Hat", "hat", "Hats", "hats", true, 3},
      {"HatType", "hat_type", "HatTypes", "hat_types", true, 3},
      {"Invite", "invite", "Invites", "invites", false, 3},
      {"Lambda", "lambda", "Lambdas", "lambdas", true, 3},
      {"LambdaTriggerType", "lambda_trigger_type", "LambdaTriggerTypes", "lambda_trigger_types", true, 3},
      {"LinkedAccount", "linked_account", "LinkedAccounts", "linked_accounts", true, 3},
      {"Plan", "plan", "Plans", "plans", true, 3},
      {"Role", "role", "Roles", "roles", true, 3},
      {"Service", "service", "Services", "services", true, 3},
      {"ServiceInstance", "service_instance", "ServiceInstances", "service_instances", true, 3},
      {"SshKey", "ssh_key", "SshKeys", "ssh_keys", true, 3},
      {"Subscription", "subscription", "Subscriptions", "subscriptions", false, 3},
      {"Tag", "tag", "Tags", "tags", true, 3},
      {"Team", "team", "Teams", "teams", true, 3},
      {"Template", "template", "Templates", "templates", true, 3},
  };
  // name: number type (label) of each field, in declaration order.
  auto shape = [](const Descriptor* d) {
    std::string out;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // type_name gives only the kind, such as "string" or "bool", so a message field needs its
      // full name for two message types to differ.
      std::string type = f->message_type() ? f->message_type()->full_name() : f->type_name();
      if (!out.empty()) out += ", ";
      out += f->name() + "=" + std::to_string(f->number()) + " " + type + (f->is_repeated() ? "[]" : "");
    }
    return out;
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.resource);
    const std::string X = m.resource, x = m.singular, P = m.plural;
    const std::string rx = "fendal.store.v1." + X;
    // Chassis and Device are the two resources that carry a relations message, an include_related
    // flag and extra reserved numbers.
    const bool big = X == "Chassis" || X == "Device";
    const std::vector<int> r23 = big ? std::vector<int>{2, 3} : std::vector<int>{};

    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(kDir + x + "_ops.proto");
    ASSERT_NE(file, nullptr);
    // The expected list is built in declaration order, since it is compared with the file as a
    // vector. For Tag it starts TagFilter, CreateTagRequest, CreateTagResponse, DeleteTagRequest
    // and ends with UpdateTagResponse.
    std::vector<std::string> expected = {X + "Filter"};
    if (big) expected.push_back(X + "Relations");
    for (std::string msg : {"Create" + X, "Delete" + X, "Find" + X, "Find" + P}) {
      expected.push_back(msg + "Request");
      expected.push_back(msg + "Response");
    }
    // LocateDevice stands between the find messages and the update messages, so this insertion has
    // to stay before the next one.
    if (X == "Device") expected.insert(expected.end(), {"LocateDeviceRequest", "LocateDeviceResponse"});
    if (m.update) expected.insert(expected.end(), {"Update" + X + "Request", "Update" + X + "Response"});
    std::vector<std::string> declared;
    for (int i = 0; i < file->message_type_count(); ++i) declared.push_back(file->message_type(i)->name());
    EXPECT_EQ(declared, expected);

    for (std::string msg : {"Create" + X + "Request", "Create" + X + "Response", "Update" + X + "Request",
                            "Update" + X + "Response"}) {
      const Descriptor* d = Message(msg);
      // For a resource without an update method, the two update names must resolve to nothing. The
      // loop then moves on, because the checks below need a descriptor.
      if (!m.update && msg.rfind("Update", 0) == 0) {
        EXPECT_EQ(d, nullptr) << msg;
        continue;
      }
      ASSERT_NE(d, nullptr) << msg;
      // Create and update have the same shape in both directions: the whole resource as field 1
      // and nothing else.
      EXPECT_EQ(shape(d), x + "=1 " + rx) << msg;
      EXPECT_EQ(ReservedNumbers(d), r23) << msg;
    }
    // Only accounts can ask for a hard delete; the other requests hold just the id.
    EXPECT_EQ(shape(Message("Delete" + X + "Request")), X == "Account" ? "id=1 string, hard=2 bool" : "id=1 string");
    EXPECT_EQ(Message("Delete" + X + "Response")->field_count(), 0);
    EXPECT_EQ(shape(Message("Find" + X + "Request")), big ? "id=1 string, include_related=4 bool" : "id=1 string");
    EXPECT_EQ(shape(Message("Find" + X + "Response")),
              big ? x + "=1 " + rx + ", relations=4 " + rx + "Relations" : x + "=1 " + rx);
    EXPECT_EQ(ReservedNumbers(Message("Find" + X + "Request")), r23);
    EXPECT_EQ(ReservedNumbers(Message("Find" + X + "Response")), r23);
    // The mask number is the part that varies. A Device request ends in "field_mask=5
    // google.protobuf.FieldMask", an Endpoint request in "field_mask=2 google.protobuf.FieldMask".
    EXPECT_EQ(shape(Message("Find" + P + "Request")), "filter=1 " + rx + "Filter, field_mask=" +
                                                         std::to_string(m.mask_number) + " google.protobuf.FieldMask");
    // The reserved numbers fill the gap between filter at 1 and the mask: 2, 3 and 4 before a mask
    // at 5, only 2 before a mask at 3, and none for Endpoint, whose mask is at 2.
    const std::vector<int> list_reserved =
        big ? std::vector<int>{2, 3, 4} : X == "Endpoint" ? std::vector<int>{} : std::vector<int>{2};
    EXPECT_EQ(ReservedNumbers(Message("Find" + P + "Request")), list_reserved);
    EXPECT_EQ(shape(Message("Find" + P + "Response")), m.plural_field + "=1 " + rx + "[]");
    EXPECT_EQ(ReservedNumbers(Message("Find" + P + "Response")), r23);
    // Generated map entries count as nested types too, so 0 also means that the response has no
    // map field.
    EXPECT_EQ(Message("Find" + P + "Response")->nested_type_count(), X == "Chassis" ? 1 : 0);
  }
  // Ancestry is declared inside the chassis list response, but the shape checked above shows that
  // no field of that response uses it. It is looked up by name for that reason.
  const Descriptor* ancestry = Message("FindChassesResponse.Ancestry");
  ASSERT_NE(ancestry, nullptr);
  EXPECT_EQ(ancestry->field_count(), 1);
  EXPECT_EQ(ancestry->field(0)->name(), "ids");
}

TEST(SchemaDescriptors, OwnerOneofs) {
  // name of the message: members of its oneof `owner`, in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> owners = {
      {"Chassis", {"owner_team_id", "owner_account_id"}},
      {"DataSource", {"owner_team_id", "owner_account_id"}},
      {"Device", {"owner_team_id", "owner_account_id"}},
      {"Facility", {"owner_team_id", "owner_account_id"}},
      {"Lambda", {"owner_team_id", "owner_account_id"}},
      {"LambdaTriggerType", {"owner_team_id", "owner_account_id"}},
      {"Team", {"owner_account_id"}},
      {"ServiceInstance", {"owner_account_id"}},
      {"Endpoint", {"owner_service_instance_id"}},
      {"DeviceConfig.Endpoint", {"owner_service_instance_id"}},
  };
  for (const auto& [name, members] : owners) {
    const Descriptor* d = Message(name);
    ASSERT_NE(d, nullptr) << name;
    const auto* owner = d->FindOneofByName("owner");
    ASSERT_NE(owner, nullptr) << name;
    // A field marked `optional` gets a synthetic oneof of its own. This makes sure that the group
    // found by name was declared in the schema.
    EXPECT_FALSE(owner->is_synthetic()) << name;
    std::vector<std::string> got;
    for (int i = 0; i < owner->field_count(); ++i) got.push_back(owner->field(i)->name());
    EXPECT_EQ(got, members) << name;
  }
  // Facility declares its owner after all other fields, so 8 and 9 come last.
  const Descriptor* facility = Message("Facility");
  // field(i) counts in declaration order and not by number, so the last two indexes show where the
  // owner members were written.
  EXPECT_EQ(facility->field(facility->field_count() - 2)->number(), 8);
  EXPECT_EQ(facility->field(facility->field_count() - 1)->number(), 9);
}

}  // namespace
