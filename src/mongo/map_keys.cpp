#include "mongo/map_keys.h"

#include <string>

namespace fendal::mongo {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t next; (next = text.find(from, at)) != std::string_view::npos; at = next + from.size()) {
    out.append(text.substr(at, next - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Renames every key holding `from` and recurses into nested maps. The renamed
// entries go in after the walk, replacing an entry already under the new key.
void Rewrite(model::AnyMap& map, std::string_view from, std::string_view to) {
  model::AnyMap renamed;
  for (auto it = map.begin(); it != map.end();) {
    if (auto* nested = std::get_if<model::AnyMap>(&it->second.value)) Rewrite(*nested, from, to);
    if (it->first.find(from) == std::string::npos) {
      ++it;
      continue;
    }
    renamed[ReplaceAll(it->first, from, to)] = std::move(it->second);
    it = map.erase(it);
  }
  for (auto& [key, value] : renamed) map[key] = std::move(value);
}

}  // namespace

void EncodeMapForStorage(model::AnyMap& map) { Rewrite(map, ".", kEscapedDot); }
void DecodeMapFromStorage(model::AnyMap& map) { Rewrite(map, kEscapedDot, "."); }

void EncodeMapForStorage(model::OptAnyMap& map) {
  if (map) EncodeMapForStorage(*map);
}
void DecodeMapFromStorage(model::OptAnyMap& map) {
  if (map) DecodeMapFromStorage(*map);
}

}  // namespace fendal::mongo
