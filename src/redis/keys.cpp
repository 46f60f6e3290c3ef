/*
 * Builds a record's key, lower-casing ASCII letters before taking the singular: "Users" with id
 * "7" gives "m:user:7".
 */
#include "redis/keys.h"

#include "util/pluralizer.h"

namespace fendal::redis {

std::string KeyForModel(std::string_view model_name, std::string_view id) {
  std::string lower(model_name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string key = "m:" + pluralizer::Singular(lower) + ":";
  key.append(id);
  return key;
}

}  // namespace fendal::redis
