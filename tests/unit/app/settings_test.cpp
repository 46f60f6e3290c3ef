/*
 * Runs argument lists and a map-backed environment through Settings::Parse and compares what the
 * typed getters, the rendering and the error texts give. A value comes from the command line
 * first, then from a non-empty variable, then from the default. The two sources differ in
 * strictness: a malformed flag value refuses the whole command line, while a malformed variable
 * quietly becomes false or 0. The free functions for conversion, naming, credential removal and
 * usage text are also tested directly.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace fendal::app {
namespace {

// The map is moved into the returned function, which therefore stays valid after the caller's map
// is gone. A missing name gives nullopt and a stored empty text gives "", so tests can tell an
// unset variable from an empty one.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// For inputs that have to parse. A refusal is recorded as a failure, and the defaults are returned
// so that the calling test can go on; an ASSERT is not possible in a function that returns a
// value.
Settings MustParse(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  auto r = Settings::Parse(args, FakeEnv(std::move(env)));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : *Settings::Parse({}, FakeEnv({}));
}

// Just the listed spellings of 1, t and true count as true. Other text, such as "yes", "tRUE" or "
// true" with its leading space, gives false and no error, whereas --debug=yes on the command line
// is refused.
TEST(SettingsTest, EnvironmentBooleanConversions) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},  {"true", true},   {"True", true},
      {"0", false},     {"f", false},     {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", false},   {"on", false},    {"tRUE", false},  {" true", false}, {"2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvToBool(c.text), c.want) << c.text;
    // Through the settings, as the variable of every boolean key.
    Settings s = MustParse({}, {{"TRACE", c.text}});
    EXPECT_EQ(s.GetBool(kTrace), c.want) << c.text;
  }
}

// Prefixes choose the base: 05671 is octal, 5*512 + 6*64 + 7*8 + 1 = 3001. Too large values keep
// their low 16 bits, so 70000 gives 70000 - 65536 = 4464. A fraction is accepted if it has digits
// and they are all zero. Negative or malformed text gives 0, the same as a genuine "0", so the
// result alone can't tell them apart.
TEST(SettingsTest, EnvironmentPortConversions) {
  struct Case {
    const char* text;
    uint16_t want;
  } cases[] = {
      {"3001", 3001},     {"0x0BB9", 3001},     {"0X0bb9", 3001}, {"0o5671", 3001},  {"05671", 3001},
      {"0b101110111001", 3001}, {"3_001", 3001}, {"0x_0BB9", 3001}, {"+3001", 3001},  {"3002.00", 3002},
      {"3002.0", 3002},   {"3002.", 0},         {"3002.5", 0},     {"-1", 0},         {"-0", 0},
      {"70000", 4464},    {"65536", 0},         {"65535", 65535},  {"abc", 0},        {"30a1", 0},
      {"_3001", 0},       {"3001_", 0},         {"3__001", 0},     {"09", 0},         {"0x", 0},
      {"99999999999999999999", 65535},           {"9223372036854775807", 65535},       {"0", 0},
      // Beyond 64 bits too, modulo 65536 like any value above 65535.
      {"18446744073709551616", 0},               {"0x10000000000000000BB9", 3001},     {"18446744073709551617.00", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvToUint16(c.text), c.want) << c.text;
    // The same text goes through the PORT variable, which shows that the getter applies the same
    // conversion to environment values.
    Settings s = MustParse({}, {{"PORT", c.text}});
    EXPECT_EQ(s.GetUint16(kPort), c.want) << c.text;
  }
}

// Other tests here rely on these defaults, above all on port 3001 meaning that no port was given.
TEST(SettingsTest, DefaultsWithNothingGiven) {
  Settings s = MustParse({});
  EXPECT_FALSE(s.GetBool(kDebug));
  EXPECT_FALSE(s.GetBool(kTrace));
  EXPECT_FALSE(s.GetBool(kSystemd));
  EXPECT_FALSE(s.GetBool(kEnableRedisModelCaching));
  EXPECT_EQ(s.GetUint16(kPort), 3001);
  EXPECT_EQ(s.GetString(kMetricsStoreURL), "");
  EXPECT_EQ(ThresholdFor(s), log::Level::Info);
  EXPECT_FALSE(s.HelpRequested());
}

// Rows that give a default value on the command line against a different variable show that being
// given is what counts, not differing from the default. With --port=1 and --port=2 the port is 2,
// and --debug followed by --debug=f ends as false.
TEST(SettingsTest, Precedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool debug;
    uint16_t port;
    std::string url;
  } cases[] = {
      // The command line wins, also when it gives the default value.
      {{"--debug=false"}, {{"DEBUG", "true"}}, false, 3001, ""},
      {{"--port", "3001"}, {{"PORT", "4000"}}, false, 3001, ""},
      {{"--metrics-store-url="}, {{"METRICS_STORE_URL", "influx://x/org"}}, false, 3001, ""},
      // The environment wins over the default.
      {{}, {{"DEBUG", "1"}, {"PORT", "4000"}, {"METRICS_STORE_URL", "influx://x/org"}}, true, 4000,
       "influx://x/org"},
      // An empty variable counts as unset.
      {{}, {{"DEBUG", ""}, {"PORT", ""}, {"METRICS_STORE_URL", ""}}, false, 3001, ""},
      // The last of repeated flags wins.
      {{"--port=1", "--port=2", "--debug", "--debug=f"}, {}, false, 2, ""},
  };
  for (const Case& c : cases) {
    Settings s = MustParse(c.args, c.env);
    EXPECT_EQ(s.GetBool(kDebug), c.debug) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.GetUint16(kPort), c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.GetString(kMetricsStoreURL), c.url) << ::testing::PrintToString(c.args);
  }
}

// A value is split off at the first "=", so --metrics-store-url=a=b gives "a=b". Flags are still
// read after positional arguments, a lone "-" is positional, and "--" turns everything after it
// into positional arguments. Asking for help is a successful parse that sets HelpRequested().
TEST(SettingsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
    bool trace;
    std::string url;
    bool help;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--port=0x0BB9"}, 3001, false, "", false, {}},
      {{"--port", "0b11"}, 3, false, "", false, {}},
      {{"--port", "0"}, 0, false, "", false, {}},
      {{"--trace"}, 3001, true, "", false, {}},
      {{"--trace=T"}, 3001, true, "", false, {}},
      {{"--metrics-store-url", "victoriametrics://h:8428"}, 3001, false, "victoriametrics://h:8428", false, {}},
      {{"--metrics-store-url=a=b"}, 3001, false, "a=b", false, {}},
      // A boolean flag takes no separate value: "false" is a positional argument.
      {{"--trace", "false"}, 3001, true, "", false, {"false"}},
      {{"serve", "-", "--trace"}, 3001, true, "", false, {"serve", "-"}},
      {{"--", "--port=9"}, 3001, false, "", false, {"--port=9"}},
      {{"--help"}, 3001, false, "", true, {}},
      {{"-h"}, 3001, false, "", true, {}},
      {{"--help=false"}, 3001, false, "", false, {}},
  };
  for (const Case& c : cases) {
    Settings s = MustParse(c.args);
    EXPECT_EQ(s.GetUint16(kPort), c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.GetBool(kTrace), c.trace) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.GetString(kMetricsStoreURL), c.url) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.HelpRequested(), c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.Positional(), c.positional) << ::testing::PrintToString(c.args);
  }
}

// Flag values are checked strictly: 70000 is out of range here and 3002.00 is invalid, though both
// are converted when they come from PORT. The texts are compared in full, since they also have to
// show that user info is cut out of any URL they quote.
TEST(SettingsTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--Debug"}, "unknown flag: --Debug"},
      {{"-d"}, "unknown shorthand flag: 'd' in -d"},
      {{"-debug"}, "unknown shorthand flag: 'd' in -debug"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--metrics-store-url"}, "flag needs an argument: --metrics-store-url"},
      {{"--port=70000"}, "invalid argument \"70000\" for \"--port\" flag: parsing \"70000\": value out of range"},
      {{"--port", "abc"}, "invalid argument \"abc\" for \"--port\" flag: parsing \"abc\": invalid syntax"},
      {{"--port=-1"}, "invalid argument \"-1\" for \"--port\" flag: parsing \"-1\": invalid syntax"},
      {{"--port=3002.00"}, "invalid argument \"3002.00\" for \"--port\" flag: parsing \"3002.00\": invalid syntax"},
      {{"--port="}, "invalid argument \"\" for \"--port\" flag: parsing \"\": invalid syntax"},
      {{"--debug=yes"}, "invalid argument \"yes\" for \"--debug\" flag: parsing \"yes\": invalid syntax"},
      // The parser stops at the first refusal, even after the help flag.
      {{"--help", "--bogus"}, "unknown flag: --bogus"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      // Mistyped flags never bring the credentials of a URL into the message.
      {{"-metrics-store-url=influx://tok3n@h:8086/org"},
       "unknown shorthand flag: 'm' in -metrics-store-url=influx://h:8086/org"},
      {{"---metrics-store-url=influx://tok3n@h/org"}, "bad flag syntax: ---metrics-store-url=influx://h/org"},
      {{"--port", "victoriametrics://u:tok3n@h"},
       "invalid argument \"victoriametrics://h\" for \"--port\" flag: parsing \"victoriametrics://h\": invalid syntax"},
      {{"--metric-store-url=victoriametrics://u:tok3n@h"}, "unknown flag: --metric-store-url"},
  };
  for (const Case& c : cases) {
    auto r = Settings::Parse(c.args, FakeEnv({}));
    // Has to end the test on failure, because the next line reads an error that a successful parse
    // doesn't have.
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Trace wins over debug wherever the two come from. TRACE=yes reads as false and so leaves the
// threshold at Info.
TEST(SettingsTest, LoggingThreshold) {
  EXPECT_EQ(ThresholdFor(MustParse({"--debug"})), log::Level::Debug);
  EXPECT_EQ(ThresholdFor(MustParse({"--trace"})), log::Level::Trace);
  EXPECT_EQ(ThresholdFor(MustParse({"--debug", "--trace"})), log::Level::Trace);
  EXPECT_EQ(ThresholdFor(MustParse({}, {{"DEBUG", "true"}, {"TRACE", "1"}})), log::Level::Trace);
  EXPECT_EQ(ThresholdFor(MustParse({}, {{"TRACE", "yes"}})), log::Level::Info);
}

// Keys are listed in alphabetical order. The flag 0x0BB8 is shown as 3000 and T as true, and
// PORT=99 is absent because the flag wins. SYSTEMD=yes is shown as written, although as a boolean
// it reads as false.
TEST(SettingsTest, RenderGivesEffectiveValuesWithoutCredentials) {
  EXPECT_EQ(MustParse({}).Render(),
            "map[debug:false enable-redis-model-caching:false metrics-store-url: port:3001 systemd:false trace:false]");
  // Environment values keep their raw text; command-line values are canonical.
  Settings s = MustParse({"--port=0x0BB8", "--trace=T"},
                         {{"DEBUG", "1"}, {"PORT", "99"}, {"SYSTEMD", "yes"},
                          {"METRICS_STORE_URL", "victoriametrics://user:secret@vm:8428/p?q=1"}});
  EXPECT_EQ(s.Render(),
            "map[debug:1 enable-redis-model-caching:false metrics-store-url:victoriametrics://vm:8428/p?q=1 "
            "port:3000 systemd:yes trace:true]");
}

// Only the part before the first "/" or "?" after the "//" can hold user info, so an "@" in a path
// or query stays. Within that part everything up to the last "@" goes: to@ken@h becomes h. Text
// without a scheme is treated alike.
TEST(SettingsTest, WithoutUserInfo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"victoriametrics://u:p@h:1/x?y=z", "victoriametrics://h:1/x?y=z"},
      {"influx://token@h:8086/org", "influx://h:8086/org"},
      {"influx://to@ken@h/org", "influx://h/org"},
      {"victoriametrics://h:1/a@b", "victoriametrics://h:1/a@b"},
      {"victoriametrics://h?x=a@b", "victoriametrics://h?x=a@b"},
      {"//u:p@h/x", "//h/x"},
      {"u:p@h", "h"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
}

TEST(SettingsTest, UsageNamesEveryFlag) {
  std::string usage = Usage();
  EXPECT_NE(usage.find("fendal-api [flags]"), std::string::npos);
  // Going through Flags() covers newly added flags without a change here.
  for (const FlagSpec& f : Flags()) {
    EXPECT_NE(usage.find("--" + f.name), std::string::npos) << f.name;
    EXPECT_NE(usage.find(f.usage), std::string::npos) << f.name;
  }
  EXPECT_NE(usage.find("http endpoint listener port (default 3001)"), std::string::npos);
  // Flags are listed by name, the help flag among them.
  size_t help = usage.find("-h, --help");
  // find() gives npos, the largest size_t, for missing text, and then the "less than" check below
  // would pass without proving any order.
  ASSERT_NE(help, std::string::npos);
  EXPECT_LT(usage.find("--enable-redis-model-caching"), help);
  EXPECT_GT(usage.find("--metrics-store-url"), help);
}

// Letters become upper case and dashes become underscores; the variables used in the tests above
// follow this rule.
TEST(SettingsTest, EnvVarNames) {
  EXPECT_EQ(EnvVarName("enable-redis-model-caching"), "ENABLE_REDIS_MODEL_CACHING");
  EXPECT_EQ(EnvVarName("metrics-store-url"), "METRICS_STORE_URL");
  EXPECT_EQ(EnvVarName("port"), "PORT");
}

}  // namespace
}  // namespace fendal::app
