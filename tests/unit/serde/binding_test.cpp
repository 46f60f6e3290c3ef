// The field tables against the messages: every conversion binds, and the API
// names (what field masks select by) name fields of their messages, apart
// from the few fields that the message carries elsewhere or not at all.
#include <gtest/gtest.h>

#include <set>

#include "serde/binding.h"

namespace fendal::serde::binding {
namespace {

// BindAll answers either the pairs or an error, and the error's text is printed before the pairs
// are touched. The size is a floor of 51 pairs, so a new resource needs no edit here, while a
// shrunken list fails.
TEST(Binding, EveryConversionBinds) {
  auto pairs = BindAll();
  ASSERT_TRUE(pairs.ok()) << pairs.error().Text();
  EXPECT_GT(pairs->size(), 50u);
}

TEST(Binding, ApiNamesNameFieldsOfTheirMessage) {
  // Record field -> where its message carries it instead.
  const std::map<std::string, std::string> kElsewhere = {
      {"Endpoint.TcpPort", "tcp.port"},
      {"Endpoint.UdpPort", "udp.port"},
      {"Endpoint.UnixDomainSocketPath", "uds.path"},
      {"Lambda.RunAtAllDevices", "run_at.all_devices"},
      {"Lambda.RunAtDeviceID", "run_at.device.device_id"},
      {"Lambda.RunAtDevicesWithTagIDs", "run_at.tagged_devices.tag_ids"},
      {"Role.DeletedByUserID", "(none)"},
      {"DataSource.DeletedByUserID", "(none)"},
      {"Endpoint.DeletedByUserID", "(none)"},
      {"LambdaTriggerType.DeletedByUserID", "(none)"},
      {"Plan.DeletedByUserID", "(none)"},
      {"Service.DeletedByUserID", "(none)"},
      {"Service.LambdaIDs", "(none)"},
      {"ServiceInstance.AgentIDs", "(none)"},
      {"ServiceInstance.UserID", "owner_account_id"},
      {"StripeCheckoutSession.DeletedAt", "(none)"},
      {"StripeCheckoutSession.CancelURL", "stripe_info.cancel_url"},
      {"StripeCheckoutSession.ClientReferenceID", "stripe_info.client_reference_id"},
      {"StripeCheckoutSession.StripeCustomerID", "stripe_info.customer_id"},
      {"StripeCheckoutSession.StripeID", "stripe_info.id"},
      {"StripeCheckoutSession.StripePriceIDs", "stripe_info.price_ids"},
      {"StripeCheckoutSession.StripeProductID", "stripe_info.product_id"},
      {"StripeCheckoutSession.StripeURL", "stripe_info.url"},
      {"StripeCheckoutSession.SuccessURL", "stripe_info.success_url"},
      {"Team.LambdaTriggerTypeIDs", "lambda_trigger_ids"},
      {"User.UpdatedByUserID", "(none)"},
  };
  auto pairs = BindAll();
  ASSERT_TRUE(pairs.ok()) << pairs.error().Text();
  // Both sets hold "Record.Field" names and must end up equal. A field that its message lacks
  // fails unless it is listed above, and a listed field that now matches, or is gone, fails too,
  // so the list cannot go stale.
  std::set<std::string> unmatched, expected;
  for (const auto& p : *pairs)
    for (const model::FieldInfo& f : p->record->fields) {
      // A field without an API name is skipped, as is one whose API name the message has. The
      // lookup is by name alone; types are not compared.
      if (f.api_name.empty() || p->message->FindFieldByName(std::string(f.api_name))) continue;
      const std::string name = std::string(p->record->type_name) + "." + std::string(f.name);
      unmatched.insert(name);
      // Where the message carries it instead names a field path of the message.
      auto it = kElsewhere.find(name);
      if (it == kElsewhere.end() || it->second == "(none)") continue;
      const google::protobuf::Descriptor* d = p->message;
      std::string path = it->second;
      // Walks the path one name at a time. For "tcp.port" the first dot is at 3, so "tcp" is
      // looked up and start becomes 4; then find gives npos, min turns it into 8, "port" is looked
      // up, and the walk ends. An unknown name sets d to null, which stops the loop before the
      // next lookup.
      for (size_t start = 0; d && start <= path.size();) {
        const size_t dot = std::min(path.find('.', start), path.size());
        const google::protobuf::FieldDescriptor* fd = d->FindFieldByName(path.substr(start, dot - start));
        EXPECT_NE(fd, nullptr) << name << " is not carried at " << path;
        d = fd ? fd->message_type() : nullptr;
        start = dot + 1;
      }
    }
  for (const auto& [field, elsewhere] : kElsewhere) expected.insert(field);
  EXPECT_EQ(unmatched, expected);
}

// The cases pin where words split: a run of capitals is one word (HTMLColor), a plural stays with
// it (TagIDs), and a digit stays with its letter (DhcpV4). User becomes account in
// ReservedByUserID, but Username is left alone.
TEST(Binding, DerivedMessageNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"ID", "id"},
      {"BiosVersion", "bios_version"},
      {"SKU", "sku"},
      {"DhcpV4", "dhcp_v4"},
      {"Ipv4Addresses", "ipv4_addresses"},
      {"TagIDs", "tag_ids"},
      {"RepositoryURL", "repository_url"},
      {"HTMLColor", "html_color"},
      {"ReservedByUserID", "reserved_by_account_id"},
      {"Username", "username"},
  };
  for (const auto& [name, derived] : cases) EXPECT_EQ(DerivedMessageName(name), derived) << name;
}

}  // namespace
}  // namespace fendal::serde::binding
