// The JSON text of a record's cached fields (flags, numbers, lists and maps)
// read as the hash form reads a field: lists and maps that the writer puts
// plainly, and every JSON field read as the previous build read it.
#include "redis/json_field_readers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "model/automation.h"
#include "model/inventory.h"
#include "model/json_text.h"
#include "redis/hash_codec.h"
#include "support/nlohmann_reference.h"

namespace fendal::redis {
namespace {

// A device's hash field `key` holding `text` reads into `field` (holding
// `before` until then) as `want`, or fails with a text holding `error`
// (unless nullptr).
template <class T>
void ExpectRead(const char* key, const char* text, std::optional<T> model::Device::*field,
                const std::optional<T>& want, const char* error, std::type_identity_t<std::optional<T>> before = std::nullopt) {
  model::Device d;
  d.*field = std::move(before);
  Error err = Marshal(Hash{{key, text}}, &d);
  if (error) {
    EXPECT_NE(err.Text().find(error), std::string::npos) << text << ": " << err.Text();
    return;
  }
  ASSERT_FALSE(err) << text << ": " << err.Text();
  EXPECT_EQ(d.*field, want) << text;
}

// Lists and maps of texts as the writer puts them plainly; each plain row has
// a twin written otherwise (whitespace or an escape), and both read alike.
TEST(JsonFieldReaders, PlainListsAndMapsReadAsTheParserReadsThem) {
  using Strings = std::vector<std::string>;
  using Map = std::map<std::string, std::string>;
  const struct {
    const char* text;
    std::optional<Strings> want;
    const char* error;  // nullptr: no error
  } lists[] = {
      {R"(["a","b"])", Strings{"a", "b"}, nullptr},
      {R"([ "a" , "b" ])", Strings{"a", "b"}, nullptr},
      {"[]", Strings{}, nullptr},
      {"[ ]", Strings{}, nullptr},
      {R"(["a b","x:y,z]{}"])", Strings{"a b", "x:y,z]{}"}, nullptr},
      {R"(["a b","x:y,\u007a]{}"])", Strings{"a b", "x:y,z]{}"}, nullptr},
      {R"(["a\"b"])", Strings{"a\"b"}, nullptr},
      {"[\"\xc3\xa9\"]", Strings{"\xc3\xa9"}, nullptr},
      {R"(["\u00e9"])", Strings{"\xc3\xa9"}, nullptr},
      {"null", std::nullopt, nullptr},
      {R"(["a"])" "x", std::nullopt, "parse error"},
      {R"(["a",])", std::nullopt, "parse error"},
      {R"(["a")", std::nullopt, "parse error"},
  };
  for (const auto& c : lists) ExpectRead("tags", c.text, &model::Device::TagIDs, c.want, c.error);

  const struct {
    const char* text;
    std::optional<Map> want;
    const char* error;
  } maps[] = {
      {R"({"eth0":"aa","eth1":"bb"})", Map{{"eth0", "aa"}, {"eth1", "bb"}}, nullptr},
      {"{\"eth0\":\"aa\",\n\"eth1\":\"bb\"}", Map{{"eth0", "aa"}, {"eth1", "bb"}}, nullptr},
      {"{}", Map{}, nullptr},
      {"{ }", Map{}, nullptr},
      {R"({"k":"v","k":"w"})", Map{{"k", "w"}}, nullptr},
      {R"({"k":"v", "k":"w"})", Map{{"k", "w"}}, nullptr},
      {R"({"":""})", Map{{"", ""}}, nullptr},
      {R"({"\u0000":"\t"})", Map{{std::string(1, '\0'), "\t"}}, nullptr},
      {"null", std::nullopt, nullptr},
      {R"({"k":1})", std::nullopt, "type_error"},
      {R"({"k":"v",})", std::nullopt, "parse error"},
      {R"({"k":"v"}})", std::nullopt, "parse error"},
      {R"({"k""v"})", std::nullopt, "parse error"},
  };
  for (const auto& c : maps)
    ExpectRead("macAddrByInterface", c.text, &model::Device::MacAddrByInterface, c.want, c.error,
               Map{{"before", "x"}});  // what a null leaves unset
}

namespace previous {

// How the previous build read the JSON of a copy: nlohmann's parser and
// conversions, a whole number beyond a double's 53 bits kept as the integer.
using Json = nlohmann::json;

model::Any Whole(int64_t i) { return model::DoubleHoldsExactly(i) ? model::Any(static_cast<double>(i)) : model::Any(i); }

model::Any AnyOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return model::Any(j.get<bool>());
    case Json::value_t::number_integer: return Whole(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Whole(static_cast<int64_t>(u));
      return model::Any(j.get<double>());
    }
    case Json::value_t::number_float: return model::Any(j.get<double>());
    case Json::value_t::string: return model::Any(j.get<std::string>());
    case Json::value_t::array: {
      model::AnyList list;
      for (const Json& e : j) list.push_back(AnyOf(e));
      return model::Any(std::move(list));
    }
    case Json::value_t::object: {
      model::AnyMap map;
      for (auto it = j.begin(); it != j.end(); ++it) map[it.key()] = AnyOf(it.value());
      return model::Any(std::move(map));
    }
    default: return model::Any();
  }
}

}  // namespace previous

// What a field reads as, or the error, written out.
std::string Shown(const Error& err, const std::function<std::string()>& value) {
  return err ? "error: " + err.Text() : value();
}
std::string Shown(const model::OptStrings& v) {
  if (!v) return "unset";
  std::string out = "[";
  for (const std::string& s : *v) out += "<" + s + ">";
  return out + "]";
}
std::string Shown(const model::OptStringMap& v) {
  if (!v) return "unset";
  std::string out = "{";
  for (const auto& [k, s] : *v) out += "<" + k + ">:<" + s + ">";
  return out + "}";
}
std::string Shown(const model::OptAnyMap& v) {
  if (!v) return "unset";
  std::string out;
  Error err = model::AnyMapJson(*v, &out);
  return err ? "unwritable: " + err.Text() : out;
}

// A copy's JSON fields read as the previous build read them (nlohmann), to
// the value and to the error text: the kinds a cached record holds, with the
// texts the writer puts, texts of another kind, and texts that are no JSON.
TEST(JsonFieldReaders, ReadsAsThePreviousBuildDid) {
  using previous::Json;
  std::vector<std::string> texts = {
      "true", "false", "null", "0", "-0", "1", "-1", "4294967295", "4294967296", "1.5", "-2.5", "1e3",
      "18446744073709551615", "18446744073709551616", "9007199254740993", "\"x\"", "[]", "{}", " [ ] ",
      R"(["a","b"])", R"(["a",1])", R"([["a"]])", R"(["a",null])", R"(["\u00e9\ud83d\ude00","\n"])",
      R"({"k":"v"})", R"({"b":"x","a":1})", R"({"k":1,"k":"v"})", R"({"k":"v","k":true})", R"({"k":{"x":1}})",
      R"({"a":[1,"x",null,true],"b":{"c":-0},"n":9007199254740993,"m":-9007199254740993,"u":18446744073709551615})",
      R"({"big":1e308,"tiny":1e-400,"neg":-1e-400,"z":0.0,"e":1E2})", "{\"a\":1e400}", "[1,", "{\"a\" 1}", "",
      "tru", "\"abc", "\xEF\xBB\xBF{}", "{}\0x", "nul", "[1]]", "{\"a\":1}x", "\"\x01\"", "\"\xc0\xaf\"",
      std::string(60, '[') + std::string(60, ']')};
  std::mt19937 rng(39);
  const std::string atoms[] = {"{", "}", "[", "]", ":", ",", "\"k\"", "\"v\"", "\"\\u00e9\"", "0", "-0", "1.5",
                               "9007199254740993", "-9007199254740993", "18446744073709551615", "1e400", "true",
                               "null", " ", "\n", "\"", "\\"};
  for (int i = 0; i < 3000; ++i) {
    std::string s = i % 3 == 0 ? "" : i % 3 == 1 ? "[" : "{\"k\":";
    for (int n = std::uniform_int_distribution<int>(1, 8)(rng); n > 0; --n) s += atoms[rng() % std::size(atoms)];
    texts.push_back(s);
  }

  int differ = 0;
  auto check = [&](const char* kind, const std::string& text, const std::string& got, const std::string& want) {
    if (got != want && ++differ <= 10)
      ADD_FAILURE() << kind << " " << ::testing::PrintToString(text) << "\n  got:  " << got << "\n  want: " << want;
  };
  auto old = [](const std::function<std::string()>& read) {
    try {
      return read();
    } catch (const std::exception& e) {
      return "error: " + std::string(e.what());
    }
  };
  for (const std::string& text : texts) {
    {
      model::Chassis c;
      Error err = Marshal(Hash{{"hotPluggable", text}}, &c);
      check("flag", text, Shown(err, [&] { return std::to_string(*c.HotPluggable); }), old([&] {
              Json j = Json::parse(text);
              return std::to_string(j.is_null() ? false : j.get<bool>());
            }));
    }
    {
      // A fraction or a number beyond the range had no defined value.
      bool defined = true;
      try {
        Json j = Json::parse(text);
        defined = !j.is_number_float() || (j.get<double>() >= 0 && j.get<double>() < 4294967296.0);
      } catch (const std::exception&) {
      }
      model::ConfigFileDeploy d;
      Error err = Marshal(Hash{{"size", "1"}, {"unixFileMode", "1"}, {"unarchiveStripComponents", text}}, &d);
      if (defined)
        check("number", text, Shown(err, [&] { return std::to_string(*d.UnarchiveStripComponents); }), old([&] {
                Json j = Json::parse(text);
                return std::to_string(j.is_null() ? 0 : j.get<uint32_t>());
              }));
    }
    {
      model::Device d;
      Error err = Marshal(Hash{{"tags", text}}, &d);
      auto list = [](const std::string& t) {
        Json j = Json::parse(t);
        return Shown(j.is_null() ? model::OptStrings() : model::OptStrings(j.get<std::vector<std::string>>()));
      };
      check("list", text, Shown(err, [&] { return Shown(d.TagIDs); }), old([&] {
              try {
                return list(text);
              } catch (const std::exception&) {
                return list("[\"" + text + "\"]");
              }
            }));
    }
    {
      model::Device d;
      Error err = Marshal(Hash{{"macAddrByInterface", text}}, &d);
      check("map", text, Shown(err, [&] { return Shown(d.MacAddrByInterface); }), old([&] {
              Json j = Json::parse(text);
              using Map = std::map<std::string, std::string>;
              return Shown(j.is_null() ? model::OptStringMap() : model::OptStringMap(j.get<Map>()));
            }));
    }
    {
      model::Device d;
      Error err = Marshal(Hash{{"oem", text}}, &d);
      check("free-form map", text, Shown(err, [&] { return Shown(d.OEM); }), old([&] {
              Json j = fendal::testing::ParseWithMinusZero(text);
              if (j.is_null()) return Shown(model::OptAnyMap());
              if (!j.is_object()) return "error: cannot decode a " + std::string(j.type_name()) + " into a map";
              return Shown(model::OptAnyMap(std::move(*previous::AnyOf(j).Get<model::AnyMap>())));
            }));
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace fendal::redis
