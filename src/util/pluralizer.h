#pragma once
// English plural and singular of one (lower camel case) word, with the store's
// irregular pair chassis/chasses. Only the end of the word is inflected.
#include <string>
#include <string_view>

namespace fendal::pluralizer {

std::string Plural(std::string_view word);
std::string Singular(std::string_view word);

}  // namespace fendal::pluralizer
