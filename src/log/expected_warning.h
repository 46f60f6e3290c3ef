#pragma once
// A library's warning that the caller knows to be harmless: while an
// ExpectedWarning lives on a thread, a warning that a library logs on that
// thread, starting with `prefix` and holding `part`, is logged at debug level
// instead. The library bridges ask Expected for each warning.
#include <string_view>

namespace fendal::log {

class ExpectedWarning {
 public:
  ExpectedWarning(std::string_view prefix, std::string_view part);
  ~ExpectedWarning();
  ExpectedWarning(const ExpectedWarning&) = delete;
  ExpectedWarning& operator=(const ExpectedWarning&) = delete;

  // Whether a library's warning line on this thread is one of those expected.
  static bool Expected(std::string_view line);

 private:
  std::string_view prefix_, part_;
  const ExpectedWarning* outer_;
};

}  // namespace fendal::log
