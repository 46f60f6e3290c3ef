/*
 * Scans the text once, tracking whether it is inside a string, and builds a copy only from the
 * first match on, so unchanged input costs no allocation.
 */
#include "util/json_minus_zero.h"

namespace fendal::util {

std::optional<std::string> MinusZeroAsFloat(std::string_view json) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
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
    // For [-0,1] end is 3: "[-0" and ".0" go out here, and ",1]" follows after the loop.
    out->append(json.substr(copied, end - copied));
    out->append(".0");
    copied = end;
    i = end - 1;
  }
  if (out) out->append(json.substr(copied));
  return out;
}

}  // namespace fendal::util
