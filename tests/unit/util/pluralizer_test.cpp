#include "util/pluralizer.h"

#include <gtest/gtest.h>

using namespace fendal::pluralizer;

TEST(Pluralizer, PluralAndSingular) {
  const std::pair<const char*, const char*> table[] = {
      {"chassis", "chasses"}, {"facility", "facilities"}, {"device", "devices"}, {"apiKey", "apiKeys"},
      {"sshKey", "sshKeys"}, {"lambda", "lambdas"}, {"chassisType", "chassisTypes"},
      {"redfishComputerSystem", "redfishComputerSystems"}, {"serviceInstance", "serviceInstances"},
      {"box", "boxes"}, {"match", "matches"}, {"class", "classes"}, {"team", "teams"}};
  for (auto [one, many] : table) {
    EXPECT_EQ(Plural(one), many) << one;
    EXPECT_EQ(Singular(many), one) << many;
  }
  // Words that already are plural stay as they are.
  EXPECT_EQ(Plural("redfishEthernetInterfaces"), "redfishEthernetInterfaces");
  EXPECT_EQ(Plural("chasses"), "chasses");
  EXPECT_EQ(Singular("chassis"), "chassis");
  EXPECT_EQ(Singular("redfishEthernetInterfaces"), "redfishEthernetInterface");
  EXPECT_EQ(Singular("hat"), "hat");
  EXPECT_EQ(Plural(""), "");
}

// Model-cache keys hold the singular of a model name (as the relation names
// it, or lower-cased), so every such name must come back unchanged.
TEST(Pluralizer, SingularLeavesModelNamesUnchanged) {
  const char* const names[] = {
      "action", "agentAction", "apiKey", "chassis", "chassisType", "config", "dataSource", "device",
      "deviceType", "endpoint", "facility", "fileGroup", "fileInfo", "hat", "hatType", "invite", "lambda",
      "lambdaTriggerType", "linkedAccount", "plan", "role", "service", "serviceInstance", "sshKey",
      "stripeCheckoutSession", "subscription", "tag", "team", "template", "user", "netbootProfile", "agent",
      "stripecheckoutsession", "chassistype", "token", "refreshtoken"};
  for (const char* name : names) EXPECT_EQ(Singular(name), name);
}
