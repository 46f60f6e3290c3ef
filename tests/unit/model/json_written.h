#pragma once
// A free-form value as the JSON writer writes it, or the writer's error: what
// the model's JSON tests compare.
#include <string>

#include "model/json_text.h"

namespace fendal::model {

inline std::string Written(const Any& v) {
  std::string out;
  Error err = AnyJson(v, &out);
  return err ? "error: " + err.Text() : out;
}

}  // namespace fendal::model
