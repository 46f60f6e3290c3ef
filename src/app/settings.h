#pragma once
// The command line and settings of `fendal-api`: six long flags, each also read
// from an environment variable (the key upper-cased, "-" turned into "_").
// A flag given on the command line wins over the variable, a set and non-empty
// variable over the default. Values from the environment are converted on each
// read, leniently: what does not convert reads as false or 0.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "util/error.h"

namespace fendal::app {

enum class FlagType { Bool, String, Uint16 };

struct FlagSpec {
  std::string name;
  FlagType type;
  std::string default_value;  // in canonical text form
  std::string usage;
};

// The six flags, in declaration (and alphabetical) order.
const std::vector<FlagSpec>& Flags();

// The settings keys.
inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kEnableRedisModelCaching = "enable-redis-model-caching";
inline constexpr std::string_view kMetricsStoreURL = "metrics-store-url";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kSystemd = "systemd";
inline constexpr std::string_view kTrace = "trace";

inline constexpr std::string_view kCommandName = "fendal-api";

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnv();

// "metrics-store-url" -> "METRICS_STORE_URL".
std::string EnvVarName(std::string_view key);

// Conversions of environment text.
bool EnvToBool(std::string_view text);
uint16_t EnvToUint16(std::string_view text);

// Command-line value checks; an error text on refusal.
Result<bool> ParseBoolFlag(std::string_view text);
Result<uint16_t> ParseUint16Flag(std::string_view text);

// The URL without its user part (credentials before "@"); other text unchanged.
std::string WithoutUserInfo(std::string_view url);

// The usage text printed for the help flag and after a refused command line.
std::string Usage();

class Settings {
 public:
  // Parses the arguments after the command name. A refused command line gives
  // an error whose text is the parser's message.
  static Result<Settings> Parse(const std::vector<std::string>& args, EnvLookup env);

  // True when the help flag was given: print Usage() and exit 0.
  bool HelpRequested() const { return help_; }
  const std::vector<std::string>& Positional() const { return positional_; }

  bool GetBool(std::string_view key) const;
  uint16_t GetUint16(std::string_view key) const;
  std::string GetString(std::string_view key) const;

  // Every key with its effective value, as map[key:value ...] in key order; a
  // value from the environment is its raw text, and URLs lose their user part.
  std::string Render() const;

  // The environment the settings read; the store locations come from it too.
  const EnvLookup& Env() const { return env_; }

 private:
  struct Source {
    std::string text;
    bool from_env = false;
  };
  // The effective raw value of a key and whether it came from the environment.
  Source Resolve(std::string_view key) const;
  static const FlagSpec& Spec(std::string_view key);
  static Result<Settings> ParseArgs(const std::vector<std::string>& args, EnvLookup env);

  std::map<std::string, std::string, std::less<>> given_;  // flags given on the command line, canonical text
  std::vector<std::string> positional_;
  bool help_ = false;
  EnvLookup env_;
};

// The logging threshold the settings ask for: trace when "trace" reads true,
// else debug when "debug" does, else info.
log::Level ThresholdFor(const Settings& settings);

// Sets the process logger from the settings: threshold, and no time under systemd.
void ConfigureLogging(const Settings& settings);

}  // namespace fendal::app
