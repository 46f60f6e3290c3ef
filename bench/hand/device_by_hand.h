#pragma once
// A device's conversions written out by hand, field by field: to and from its
// message (with the same rules and helpers as the generated ones) and to and
// from its stored document (plain libbson calls, one strcmp chain per key).
// The conversion benchmarks measure the generated code against them, and the
// store benchmark's hand-written server answers with them.
#include <bson/bson.h>

#include "fendal/store/v1/device.pb.h"
#include "model/inventory.h"
#include "util/error.h"

namespace fendal::bench {

Result<model::Device> HandFromPB(const store::v1::Device* m);
Result<store::v1::Device> HandToPB(const model::Device& d);

// The same bytes as the field-table codec writes.
void HandEncode(const model::Device& v, bson_t* d);
void HandDecode(const bson_t* doc, model::Device* v);

}  // namespace fendal::bench
