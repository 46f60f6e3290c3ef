#include "model/util_maps.h"

namespace fendal::util {

bool MapOfStringToStringEquals(const model::OptStringMap& self, const model::OptStringMap& other) {
  if (!self && !other) return true;
  if (!self || !other) return false;
  if (self->size() != other->size()) return false;
  static const std::string kEmpty;
  for (const auto& [k, v] : *self) {
    auto it = other->find(k);
    if (v != (it == other->end() ? kEmpty : it->second)) return false;
  }
  return true;
}

bool MapOfStringToInterfaceEquals(const model::OptAnyMap& self, const model::OptAnyMap& other) {
  if (!self && !other) return true;
  if (!self || !other) return false;
  if (self->size() != other->size()) return false;
  static const model::Any kNull;
  for (const auto& [k, v] : *self) {
    auto it = other->find(k);
    if (v.ToText() != (it == other->end() ? kNull : it->second).ToText()) return false;
  }
  return true;
}

}  // namespace fendal::util
