#pragma once
// Keys of record-like values in Redis: "m:<model>:<id>", the model name
// lower-cased and in its singular form, the id exactly as given. The key goes
// to the server as one argv element, so an id holding ":", "*", spaces or
// line breaks names only its own key.
#include <string>
#include <string_view>

namespace fendal::redis {

std::string KeyForModel(std::string_view model_name, std::string_view id);

}  // namespace fendal::redis
