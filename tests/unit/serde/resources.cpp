/*
 * Puts each typed resource conversion behind one untyped interface, so a test can loop over a
 * table instead of naming converters. A table row casts a base Message down to its own type,
 * converts it to a record and, for a round trip, converts that record back to a message. Inputs
 * are parsed from text format or filled by reflection over the message descriptor, and results are
 * compared by MessageDifferencer or read as the JSON of one record field. A row may be given only
 * messages made from its own prototype, because the cast is unchecked. The table and the fake
 * subscription store are built on first use and shared by the whole process.
 */
#include "unit/serde/resources.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "serde/chassis_device.h"
#include "serde/device_config.h"
#include "serde/facility.h"
#include "serde/hardware.h"
#include "serde/identity.h"
#include "serde/redfish.h"
#include "serde/services.h"

namespace fendal::serde::testing {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// Two overloads let Make write Own(to(*r)) whether a ToPB converter returns a plain message or a
// Result. A Result argument picks the second overload as the more specialized one, and its error
// is passed on instead of being wrapped as a message.
template <class M>
std::unique_ptr<Message> Own(M m) {
  return std::make_unique<M>(std::move(m));
}
template <class M>
Result<std::unique_ptr<Message>> Own(Result<M> m) {
  if (!m) return m.error();
  return std::unique_ptr<Message>(std::make_unique<M>(std::move(*m)));
}

// The converters are captured by value because the returned functions outlive this call. The
// static_cast keeps a null message null, but a message of another type is undefined behaviour. The
// default instance lives as long as the program, so the row holds it as a plain pointer.
template <class M, class From, class To>
Resource Make(const char* name, From from, To to) {
  return {name,
          [from, to](const Message* in) -> Result<std::unique_ptr<Message>> {
            auto r = from(static_cast<const M*>(in));
            if (!r) return r.error();
            return Own(to(*r));
          },
          [from](const Message* in) -> Result<model::RecordPtr> {
            auto r = from(static_cast<const M*>(in));
            if (!r) return r.error();
            return model::RecordPtr::From(std::move(*r));
          },
          &M::default_instance()};
}

// The stringized M becomes the row's lookup key, while Record may differ from Name: (Account,
// Account, User) makes the row "Account", which runs AccountFromPB and AccountToPB over a
// model::User.
#define FENDAL_RESOURCE(M, Name, Record)                                                            \
  Make<pb::M>(#M, [](const pb::M* m) { return Name##FromPB(m); },                                  \
              [](const model::Record& r) { return Name##ToPB(r); })

// A store without state: writes succeed and keep nothing, listing yields an empty vector, and
// FindByID makes up its answer from the id alone.
class Subscriptions : public dao::SubscriptionsDAO {
 public:
  Error Create(const Context&, model::Subscription&) override { return {}; }
  Error DeleteByID(const Context&, const std::string&) override { return {}; }
  Result<std::vector<model::Subscription>> FindAllWhere(const Context&, const dao::SubscriptionFilter&,
                                                        const dao::Projection&) override {
    return std::vector<model::Subscription>{};
  }
  Result<model::Subscription> FindByID(const Context& ctx, const std::string& id) override {
    // An ended context takes precedence over the id check, so even a known id then yields the
    // context's error.
    if (ctx.Err()) return ctx.Err();
    if (id != "sub-1" && id != "sub-2") return dao::ErrNotFound;
    // These are the values FillValue writes for a string field named metric_family_regex and for
    // an integer field, so a configuration whose subscription is looked up again can still equal
    // its filled input.
    model::Subscription s;
    s.ID = id;
    s.MetricFamilyRegex = "s-metric_family_regex";
    s.CaptureIntervalMillis = 7;
    return s;
  }
};

void FillValue(Message* m, const FieldDescriptor* fd, int depth);

// Recurses together with FillValue; depth counts the nesting levels and is tested there, before a
// singular message field is entered.
void FillMessage(Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  // The generic filler would put 7 in both fields. A real instant with nine significant nanosecond
  // digits also shows up a conversion that rounds.
  if (d->full_name() == "google.protobuf.Timestamp") {
    r->SetInt64(m, d->field(0), 1614834367);
    r->SetInt32(m, d->field(1), 123456789);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // Setting a second member of a one-of would clear the first. real_containing_oneof is null for
    // the synthetic one-of behind a proto3 optional field, so such a field is filled like an
    // ordinary one.
    const auto* oneof = fd->real_containing_oneof();
    if (oneof && oneof->field(0) != fd) continue;  // the first member only
    // A map field also counts as repeated, so it has to be tested first; the branch below would
    // add two entries under the same key, "s-key".
    if (fd->is_map()) {
      Message* entry = r->AddMessage(m, fd);
      entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), "k-" + fd->name());
      FillValue(entry, entry->GetDescriptor()->map_value(), depth + 1);
    } else if (fd->is_repeated()) {
      // Strings get different first letters, "a-tags" and "b-tags" for a field named tags, so a
      // swapped or doubled element is noticed. Lists of other scalar types fail the test rather
      // than stay silently empty.
      for (int n = 0; n < 2; ++n) {
        if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) FillMessage(r->AddMessage(m, fd), depth + 1);
        else if (fd->cpp_type() == FieldDescriptor::CPPTYPE_STRING) r->AddString(m, fd, std::string(1, 'a' + n) + "-" + fd->name());
        else ADD_FAILURE() << "no filler for " << fd->full_name();
      }
    } else {
      FillValue(m, fd, depth);
    }
  }
}

void FillValue(Message* m, const FieldDescriptor* fd, int depth) {
  const Reflection* r = m->GetReflection();
  const std::string& name = fd->name();
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      // For oem_json the text is {"a-oem_json":1.5,"b":[true,null,"x"]}, which takes a number, a
      // boolean, a null, a string and an array through the conversion.
      if (name == "oem_json" || name == "metadata_json" || name == "private_metadata_json")
        r->SetString(m, fd, "{\"a-" + name + "\":1.5,\"b\":[true,null,\"x\"]}");
      else if (name == "last_reset_time")
        r->SetString(m, fd, "2021-03-04T05:06:07Z");
      else
        r->SetString(m, fd, "s-" + name);
      break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, fd, true); break;
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, fd, 7); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, fd, 7); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, fd, 7); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, fd, 7); break;
    // 1.5 is exact in binary, so widening to double and narrowing again cannot change it.
    case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, fd, 1.5f); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, fd, 1.5); break;
    // Number 1, because 0 is the proto3 default and would look the same as a value that was lost.
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, fd, 1); break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Ends the recursion for a message type that contains itself: Full starts at depth 0, and a
      // message reached at depth 6 keeps its own singular message fields unset.
      if (depth < 6) FillMessage(r->MutableMessage(m, fd), depth + 1);
      break;
  }
  // The subscriptions of a configuration are looked up by id.
  if (name == "id" && m->GetDescriptor()->full_name() == "fendal.store.v1.DeviceConfig.Subscription")
    r->SetString(m, fd, "sub-1");
}

}  // namespace

const std::vector<Resource>& Resources() {
  // Built once and never changed, so the references ResourceOf hands out stay valid. DeviceConfig
  // is spelled out because its ToPB also needs a context and the subscription store.
  static const std::vector<Resource> all = {
      FENDAL_RESOURCE(Account, Account, User),
      FENDAL_RESOURCE(ApiKey, ApiKey, ApiKey),
      FENDAL_RESOURCE(Invite, Invite, Invite),
      FENDAL_RESOURCE(LinkedAccount, LinkedAccount, LinkedAccount),
      FENDAL_RESOURCE(Role, Role, Role),
      FENDAL_RESOURCE(SshKey, SshKey, SshKey),
      FENDAL_RESOURCE(Team, Team, Team),
      FENDAL_RESOURCE(Application, Application, Application),
      FENDAL_RESOURCE(DataSource, DataSource, DataSource),
      FENDAL_RESOURCE(Endpoint, Endpoint, Endpoint),
      FENDAL_RESOURCE(FileGroup, FileGroup, FileGroup),
      FENDAL_RESOURCE(FileInfo, FileInfo, FileInfo),
      FENDAL_RESOURCE(Lambda, Lambda, Lambda),
      FENDAL_RESOURCE(LambdaTriggerType, LambdaTriggerType, LambdaTriggerType),
      FENDAL_RESOURCE(Plan, Plan, Plan),
      FENDAL_RESOURCE(Service, Service, Service),
      FENDAL_RESOURCE(ServiceInstance, ServiceInstance, ServiceInstance),
      FENDAL_RESOURCE(StripeCheckoutSession, StripeCheckoutSession, StripeCheckoutSession),
      FENDAL_RESOURCE(Subscription, Subscription, Subscription),
      FENDAL_RESOURCE(Tag, Tag, Tag),
      FENDAL_RESOURCE(Template, Template, Template),
      FENDAL_RESOURCE(ChassisType, ChassisType, ChassisType),
      FENDAL_RESOURCE(DeviceType, DeviceType, DeviceType),
      FENDAL_RESOURCE(Hat, Hat, Hat),
      FENDAL_RESOURCE(HatType, HatType, HatType),
      FENDAL_RESOURCE(Chassis, Chassis, Chassis),
      FENDAL_RESOURCE(Device, Device, Device),
      FENDAL_RESOURCE(Facility, Facility, Facility),
      FENDAL_RESOURCE(RedfishComputerSystem, RedfishComputerSystem, RedfishComputerSystem),
      Make<pb::DeviceConfig>(
          "DeviceConfig", [](const pb::DeviceConfig* m) { return DeviceConfigFromPB(m); },
          [](const model::Config& r) { return DeviceConfigToPB(Context::Background(), r, TestSubscriptions()); }),
      Make<pb::RedfishEthernetInterface>(
          "RedfishEthernetInterface",
          [](const pb::RedfishEthernetInterface* m) -> Result<model::RedfishEthernetInterface> {
            // This converter takes a reference, so the row needs a message that is not null.
            return RedfishEthernetInterfaceFromPB(*m);
          },
          [](const model::RedfishEthernetInterface& r) { return RedfishEthernetInterfaceToPB(r); }),
  };
  return all;
}

const Resource& ResourceOf(const std::string& message) {
  for (const Resource& r : Resources())
    if (r.message == message) return r;
  // ADD_FAILURE does not stop the test; the first row is returned just to have a valid reference.
  ADD_FAILURE() << "no resource " << message;
  return Resources().front();
}

std::unique_ptr<Message> Parse(const std::string& message, const std::string& text) {
  std::unique_ptr<Message> m(ResourceOf(message).prototype->New());
  // EXPECT lets the test run on after bad text. Empty text is valid and gives a message with no
  // field set.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << message << ": " << text;
  return m;
}

std::unique_ptr<Message> RoundTripText(const std::string& message, const std::string& text) {
  auto in = Parse(message, text);
  auto out = ResourceOf(message).round_trip(in.get());
  if (!out) {
    ADD_FAILURE() << message << " {" << text << "}: " << out.error().Text();
    // Handing back the input spares callers a null check after the failure has been recorded.
    return in;
  }
  return std::move(*out);
}

std::string StoredJson(const std::string& message, const std::string& text, const std::string& field) {
  // The parsed temporary lives until the end of this full expression, so the reference outlasts
  // the inner call.
  return StoredJson(message, *Parse(message, text), field);
}

std::string StoredJson(const std::string& message, const Message& in, const std::string& field) {
  // Failures come back as text instead of failing here, so a test can expect a refusal by its
  // wording, and an unexpected one shows up in the comparison.
  auto r = ResourceOf(message).from_pb(&in);
  if (!r) return "error: " + r.error().Text();
  // The record's type is erased, so the field is found by name in its runtime field table, and its
  // address and JSON writer come from that entry.
  const model::FieldInfo* f = r->info().Field(field);
  if (!f) return "no field " + field;
  std::string out;
  if (Error err = f->ops->json(*f, f->Addr(r->get()), &out)) return "error: " + err.Text();
  return out;
}

std::unique_ptr<Message> Full(const Message& prototype) {
  std::unique_ptr<Message> m(prototype.New());
  FillMessage(m.get(), 0);
  return m;
}

std::string Differences(const Message& expected, const Message& got, bool partial,
                        const std::set<std::string>& ignored) {
  using google::protobuf::util::MessageDifferencer;
  MessageDifferencer diff;
  std::string report;
  // The differ keeps this pointer and writes through it during Compare, so the string must outlive
  // that call.
  diff.ReportDifferencesToString(&report);
  // PARTIAL skips what is unset in the first argument of Compare, so expected has to stay first.
  if (partial) diff.set_scope(MessageDifferencer::PARTIAL);
  for (const std::string& name : ignored)
    diff.IgnoreField(google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(name));
  // The report also lists the ignored fields; only a failed comparison counts.
  return diff.Compare(expected, got) ? std::string() : report;
}

dao::SubscriptionsDAO& TestSubscriptions() {
  // Shared by the tests, which cannot affect one another through it because it stores nothing.
  static Subscriptions subscriptions;
  return subscriptions;
}

}  // namespace fendal::serde::testing
