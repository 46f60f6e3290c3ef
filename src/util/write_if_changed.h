#pragma once
// For the build's code generators: a file written only when its text changed,
// so that an unchanged input rebuilds nothing.
#include <fstream>
#include <sstream>
#include <string>

namespace fendal {

inline bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream old;
  old << in.rdbuf();
  if (in && old.str() == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace fendal
