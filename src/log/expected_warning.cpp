/*
 * Links the live guards of a thread into a stack, innermost first, which Expected searches
 * outwards. Guards must therefore end in reverse order of their creation.
 */
#include "log/expected_warning.h"

namespace fendal::log {
namespace {

thread_local const ExpectedWarning* innermost = nullptr;

}  // namespace

ExpectedWarning::ExpectedWarning(std::string_view prefix, std::string_view part)
    : prefix_(prefix), part_(part), outer_(innermost) {
  innermost = this;
}

ExpectedWarning::~ExpectedWarning() { innermost = outer_; }

bool ExpectedWarning::Expected(std::string_view line) {
  // The search for `part` starts after the prefix, so text inside the prefix does not count.
  for (const ExpectedWarning* w = innermost; w; w = w->outer_)
    if (line.starts_with(w->prefix_) && line.find(w->part_, w->prefix_.size()) != std::string_view::npos) return true;
  return false;
}

}  // namespace fendal::log
