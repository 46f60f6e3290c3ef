// Text forms of enum values: the value name or its digits, and the short and
// full forms that records store.
#include "schema/enum_text.h"

#include <gtest/gtest.h>

#include "fendal/store/v1/enums.pb.h"
#include "fendal/store/v1/redfish_enums.pb.h"

namespace {

namespace pb = fendal::store::v1;
using fendal::schema::EnumText;
using fendal::schema::FromFullForm;
using fendal::schema::FromShortForm;
using fendal::schema::FullForm;
using fendal::schema::ShortForm;
using fendal::schema::ShortFormPrefix;
using google::protobuf::EnumDescriptor;

// Each row gives an enum, a number and the expected text. The rows with 7, -3 and 2 use numbers
// that the enum does not declare and expect plain digits, with the sign kept.
TEST(EnumText, NameOrDecimalDigits) {
  struct Case {
    const EnumDescriptor* e;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {pb::MetricType_descriptor(), 0, "MT_Counter"},
      {pb::MetricType_descriptor(), 4, "MT_Histogram"},
      {pb::MetricType_descriptor(), 7, "7"},
      {pb::MetricType_descriptor(), -3, "-3"},
      {pb::RedfishEthernetInterfaceType_descriptor(), 1, "REIT_Virtual"},
      {pb::RedfishEthernetInterfaceType_descriptor(), 2, "2"},
      {pb::RedfishResetType_descriptor(), 8, "RRT_PowerCycle"},
      {pb::RedfishResetType_descriptor(), 9, "RRRT_PushPowerButton"},
  };
  // This form takes the descriptor and a number, as code that works through reflection has them;
  // the two checks after the loop use the typed form and expect the same texts.
  for (const auto& c : cases) EXPECT_EQ(EnumText(c.e, c.number), c.text) << c.e->name() << " " << c.number;
  EXPECT_EQ(EnumText(pb::MT_Gauge), "MT_Gauge");
  // Proto3 enums are open, so a message can hold a number without a name. The cast builds such a
  // value.
  EXPECT_EQ(EnumText(static_cast<pb::MetricType>(7)), "7");
}

TEST(EnumText, GeneratedLookupsHoldOnlyDeclaredValues) {
  // The generated function gives empty text for an undeclared number, where EnumText gives "7".
  EXPECT_EQ(pb::MetricType_Name(7), "");
  pb::MetricType type{};
  EXPECT_FALSE(pb::MetricType_Parse("MT_Other", &type));
  EXPECT_TRUE(pb::MetricType_Parse("MT_Summary", &type));
  EXPECT_EQ(type, pb::MT_Summary);
  // The last three reset types carry RRRT_, not RRT_.
  pb::RedfishResetType reset{};
  EXPECT_FALSE(pb::RedfishResetType_Parse("RRT_PushPowerButton", &reset));
  EXPECT_TRUE(pb::RedfishResetType_Parse("RRRT_PushPowerButton", &reset));
  // RRRT_PushPowerButton is number 9, the same pair that the table in the first test expects from
  // EnumText.
  EXPECT_EQ(reset, 9);
}

TEST(EnumText, ShortFormPrefixes) {
  EXPECT_EQ(ShortFormPrefix(pb::DataSourceType_descriptor()), "DST_");
  EXPECT_EQ(ShortFormPrefix(pb::RedfishChassisType_descriptor()), "RCT_");
  EXPECT_EQ(ShortFormPrefix(pb::RedfishEnvironmentalClass_descriptor()), "REC_");
  EXPECT_EQ(ShortFormPrefix(pb::RedfishThermalDirection_descriptor()), "RTD_");
  EXPECT_EQ(ShortFormPrefix(pb::RedfishIndicatorLED_descriptor()), "RILED_");
  // Stored with their full names.
  EXPECT_EQ(ShortFormPrefix(pb::InviteType_descriptor()), "");
  // An empty prefix marks an enum that has no short form in records; FullFormBothWays covers these
  // two enums.
  EXPECT_EQ(ShortFormPrefix(pb::RedfishEthernetInterfaceType_descriptor()), "");
}

TEST(EnumText, ShortFormBothWays) {
  EXPECT_EQ(ShortForm(pb::DST_Prometheus), "Prometheus");
  EXPECT_EQ(ShortForm(pb::DST_Unknown), "Unknown");
  EXPECT_EQ(ShortForm(pb::RCT_IPBasedDrive), "IPBasedDrive");
  EXPECT_EQ(ShortForm(pb::REC_A1), "A1");
  EXPECT_EQ(ShortForm(pb::RTD_TopExhausted), "TopExhausted");
  EXPECT_EQ(ShortForm(pb::RILED_Blinking), "Blinking");
  // A number the enum does not declare has no stored form.
  EXPECT_EQ(ShortForm(static_cast<pb::DataSourceType>(2)), std::nullopt);
  EXPECT_EQ(ShortForm(static_cast<pb::RedfishIndicatorLED>(-1)), std::nullopt);

  // The enum type has to be given explicitly, because it cannot be deduced from the text argument.
  EXPECT_EQ(FromShortForm<pb::RedfishChassisType>("Zone"), pb::RCT_Zone);
  EXPECT_EQ(FromShortForm<pb::RedfishIndicatorLED>("Lit"), pb::RILED_Lit);
  EXPECT_EQ(FromShortForm<pb::DataSourceType>("Prometheus"), pb::DST_Prometheus);
  // Text that names no value gives 0: empty text, a full name, another case.
  EXPECT_EQ(FromShortForm<pb::DataSourceType>(""), pb::DST_Unknown);
  EXPECT_EQ(FromShortForm<pb::DataSourceType>("DST_Prometheus"), pb::DST_Unknown);
  // The zero value is not an "unknown" in every enum. Here it is RCT_Blade, so unmatched text
  // reads the same as a stored "Blade".
  EXPECT_EQ(FromShortForm<pb::RedfishChassisType>("zone"), pb::RCT_Blade);
  EXPECT_EQ(FromShortForm<pb::RedfishThermalDirection>("Sideways"), pb::RTD_BackToFront);
}

TEST(EnumText, ShortFormRoundTripsEveryValue) {
  // These are the five enums with a prefix. An enum that gains a short form belongs in this list
  // as well as in ShortFormPrefixes.
  for (const EnumDescriptor* e : {pb::DataSourceType_descriptor(), pb::RedfishChassisType_descriptor(),
                                  pb::RedfishEnvironmentalClass_descriptor(),
                                  pb::RedfishThermalDirection_descriptor(), pb::RedfishIndicatorLED_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      const int number = e->value(i)->number();
      auto text = ShortForm(e, number);
      // A fatal check, since the lines below dereference the optional.
      ASSERT_TRUE(text.has_value()) << e->value(i)->name();
      // Putting the prefix back must give the declared name, which shows that exactly the prefix
      // was removed: "DST_" + "Prometheus" is DST_Prometheus.
      EXPECT_EQ(std::string(ShortFormPrefix(e)) + *text, e->value(i)->name());
      // Reading the text back to the same number also shows that no two values of the enum share a
      // short form.
      EXPECT_EQ(FromShortForm(e, *text), number) << e->value(i)->name();
    }
  }
}

TEST(EnumText, FullFormBothWays) {
  EXPECT_EQ(FullForm(pb::IT_JoinATeam), "IT_JoinATeam");
  EXPECT_EQ(FullForm(pb::IT_Unknown), "IT_Unknown");
  // An undeclared number gives empty text, and empty text reads back as 0 below, so such a value
  // does not survive a round trip.
  EXPECT_EQ(FullForm(static_cast<pb::InviteType>(5)), "");
  EXPECT_EQ(FullForm(pb::REIT_Physical), "REIT_Physical");

  EXPECT_EQ(FromFullForm<pb::InviteType>("IT_JoinATeam"), pb::IT_JoinATeam);
  EXPECT_EQ(FromFullForm<pb::InviteType>("JoinATeam"), pb::IT_Unknown);
  EXPECT_EQ(FromFullForm<pb::InviteType>(""), pb::IT_Unknown);
  EXPECT_EQ(FromFullForm<pb::RedfishEthernetInterfaceType>("REIT_Virtual"), pb::REIT_Virtual);
  // The short text is not accepted for an enum stored by full name, so the result is the zero
  // value, REIT_Physical, although REIT_Virtual exists.
  EXPECT_EQ(FromFullForm<pb::RedfishEthernetInterfaceType>("Virtual"), pb::REIT_Physical);
}

}  // namespace
