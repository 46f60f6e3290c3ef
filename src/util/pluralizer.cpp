#include "util/pluralizer.h"

#include <cctype>

namespace fendal::pluralizer {

namespace {

struct Irregular {
  std::string_view singular, plural;
};
// The pair the store registers; "chassis" would otherwise stay unchanged.
constexpr Irregular kIrregular[] = {{"chassis", "chasses"}};

bool EndsWith(std::string_view w, std::string_view suffix) {
  if (w.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(w[w.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

bool IsVowel(char c) {
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Replaces the last n characters of w by `with`, keeping the case of the
// first replaced character.
std::string ReplaceEnd(std::string_view w, size_t n, std::string_view with) {
  std::string out(w.substr(0, w.size() - n));
  std::string tail(with);
  if (n > 0 && !tail.empty() && std::isupper(static_cast<unsigned char>(w[w.size() - n])))
    tail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tail[0])));
  return out + tail;
}

}  // namespace

std::string Plural(std::string_view w) {
  if (w.empty()) return {};
  for (const auto& irr : kIrregular) {
    if (EndsWith(w, irr.plural)) return std::string(w);
    if (EndsWith(w, irr.singular)) return ReplaceEnd(w, irr.singular.size(), irr.plural);
  }
  // Already plural ("interfaces", "devices").
  if (EndsWith(w, "s") && !EndsWith(w, "ss") && !EndsWith(w, "us") && !EndsWith(w, "is")) return std::string(w);
  if (EndsWith(w, "y") && w.size() > 1 && !IsVowel(w[w.size() - 2])) return ReplaceEnd(w, 1, "ies");
  if (EndsWith(w, "s") || EndsWith(w, "x") || EndsWith(w, "z") || EndsWith(w, "ch") || EndsWith(w, "sh"))
    return std::string(w) + "es";
  return std::string(w) + "s";
}

std::string Singular(std::string_view w) {
  if (w.empty()) return {};
  for (const auto& irr : kIrregular) {
    if (EndsWith(w, irr.plural)) return ReplaceEnd(w, irr.plural.size(), irr.singular);
    if (EndsWith(w, irr.singular)) return std::string(w);
  }
  if (EndsWith(w, "ies") && w.size() > 3) return ReplaceEnd(w, 3, "y");
  if (EndsWith(w, "sses") || EndsWith(w, "xes") || EndsWith(w, "zes") || EndsWith(w, "ches") ||
      EndsWith(w, "shes"))
    return std::string(w.substr(0, w.size() - 2));
  if (EndsWith(w, "ss") || EndsWith(w, "us") || EndsWith(w, "is")) return std::string(w);
  if (EndsWith(w, "s")) return std::string(w.substr(0, w.size() - 1));
  return std::string(w);
}

}  // namespace fendal::pluralizer
