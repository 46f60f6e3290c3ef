#pragma once
// Header fields as the tests' HTTP/2 clients are given them, and as nghttp2
// takes them.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fendal::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Points into `name` and `value`, which outlive the call it is given to.
inline nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace fendal::testing
