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

// Renames every key holding `from` and recurses into nested maps. A renamed
// entry replaces one already under its new key; of renamed entries that meet,
// the last (in key order) wins.
void Rewrite(model::AnyMap& map, std::string_view from, std::string_view to) {
  bool renames = false;
  for (auto& [key, value] : map) {
    if (auto* nested = value.Get<model::AnyMap>()) Rewrite(*nested, from, to);
    renames = renames || key.view().find(from) != std::string_view::npos;
  }
  if (!renames) return;
  // The entries kept as they are go first and the renamed ones after them,
  // so that once sorted (the last of equal keys winning) a renamed entry
  // beats a kept one.
  model::AnyMap out;
  out.reserve(map.size());
  for (auto& [key, value] : map)
    if (key.view().find(from) == std::string_view::npos) out.Append(std::move(key)) = std::move(value);
  for (auto& [key, value] : map)
    if (key.view().find(from) != std::string_view::npos)
      out.Append(ReplaceAll(key, from, to)) = std::move(value);
  out.Sort();
  map = std::move(out);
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
