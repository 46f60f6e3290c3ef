#pragma once
// Documents written as relaxed extended JSON in tests ({"n": 1} an int32,
// {"n": 1.0} a double, {"n": {"$numberLong": "1"}} an int64).
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "model/bson_codec.h"

namespace fendal::testing {

// Text that does not parse fails the test and gives an empty document.
inline model::BsonDoc BsonFromJson(std::string_view json) {
  bson_error_t e;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &e);
  if (!doc) {
    ADD_FAILURE() << "not extended JSON: " << e.message << ": " << json;
    return model::BsonDoc();
  }
  return model::BsonDoc(doc);
}

}  // namespace fendal::testing
