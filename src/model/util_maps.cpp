/*
 * Compares optional maps entry by entry, and restores stored values into a replacement map where
 * the two read the same. The restoring walk changes the new map in place and leaves the stored one
 * untouched.
 */
#include "model/util_maps.h"

#include "model/json_text.h"

namespace fendal::util {

namespace {

// A value that cannot be rendered as JSON counts as different, so the new value is then kept.
bool SameJson(const model::Any& a, const model::Any& b) {
  std::string x, y;
  return !model::AnyJson(a, &x) && !model::AnyJson(b, &y) && x == y;
}

void KeepForms(const model::AnyMap& stored, model::AnyMap& next) {
  // Only keys of the new map are visited, so a key the update dropped is not brought back.
  for (auto& [key, value] : next) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    const auto* inner = it->second.Get<model::AnyMap>();
    if (auto* nested = value.Get<model::AnyMap>(); nested && inner) {
      // Descending instead of comparing whole maps lets unchanged entries keep their form beside a
      // changed one.
      KeepForms(*inner, *nested);
    } else if (SameJson(it->second, value)) {
      value = it->second;
    }
  }
}

}  // namespace

void KeepStoredForms(const model::OptAnyMap& stored, model::OptAnyMap& next) {
  if (stored && next) KeepForms(*stored, *next);
}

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
