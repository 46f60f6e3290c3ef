#pragma once
// nlohmann's parser as the reference of the project's JSON reader
// (model/json_parse.h), which reads what nlohmann reads and says what it says
// of what it refuses. nlohmann reads the number -0 as the integer 0, where a
// reading of every number as a double has negative zero: the reference is
// handed the text with each such number written -0.0.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fendal::testing {

// `json` with each number -0 (not -0.0, -0e0 or an exponent's -0) written
// -0.0; nullopt when it holds none. Strings are passed over.
inline std::optional<std::string> MinusZeroAsFloat(std::string_view json) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' || i + 1 >= json.size() || json[i + 1] != '0') continue;
    if (i > 0 && (json[i - 1] == 'e' || json[i - 1] == 'E')) continue;  // an exponent's sign
    const size_t end = i + 2;
    if (end < json.size()) {
      const char next = json[end];
      if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    }
    if (!out) out.emplace();
    out->append(json.substr(copied, end - copied));
    out->append(".0");
    copied = end;
    i = end - 1;
  }
  if (out) out->append(json.substr(copied));
  return out;
}

// nlohmann's value of `text`, -0 as negative zero; throws what nlohmann
// throws of the text as it is.
inline nlohmann::json ParseWithMinusZero(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text);
  if (auto fixed = MinusZeroAsFloat(text)) j = nlohmann::json::parse(*fixed);
  return j;
}

}  // namespace fendal::testing
