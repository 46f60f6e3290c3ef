#pragma once
// The text by which an error is known to clients that answer it inside
// another status: a status error reads "rpc error: code = NotFound desc =
// not found", any other error is its own text.
#include <string>

#include "util/error.h"

namespace fendal::service {

std::string StatusText(const Error& err);

}  // namespace fendal::service
