/*
 * Looks up the acting account's id, metadata before context.
 */
#include "service/call_info.h"

#include <cctype>

namespace fendal::service {

std::string CallInfo::CurrentUserID() const {
  // Built once, on first use, since Metadata takes its keys in lower case.
  static const std::string kKey = [] {
    std::string key(ContextKeyCurrentUserID.text);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }();
  if (auto value = Metadata(kKey)) return std::string(*value);
  if (auto value = ctx().Value(ContextKeyCurrentUserID)) return *value;
  return "";
}

}  // namespace fendal::service
