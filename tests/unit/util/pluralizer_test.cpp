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
