#pragma once
// A device's conversions written out by hand, field by field: to and from its
// message (with the same rules and helpers as the generated ones) and to and
// from its stored document (plain libbson calls, one strcmp chain per key);
// and from its copy in the record cache straight into its message. The
// conversion benchmarks measure the generated code against them, and the
// store benchmark's hand-written server answers with them.
#include <bson/bson.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fendal/store/v1/device.pb.h"
#include "model/inventory.h"
#include "util/error.h"

namespace fendal::bench {

Result<model::Device> HandFromPB(const store::v1::Device* m);
Result<store::v1::Device> HandToPB(const model::Device& d);

// The same bytes as the field-table codec writes.
void HandEncode(const model::Device& v, bson_t* d);
void HandDecode(const bson_t* doc, model::Device* v);

// The fields of a device's cached copy (a Redis hash, as HGETALL lists them;
// the copy's key gives `id`) into its message, as fendal-api answers from
// the copy: one comparison chain per field, lists and maps read as JSON.
Result<store::v1::Device> HandHashToPB(std::string id,
                                       std::span<const std::pair<std::string_view, std::string_view>> fields);

}  // namespace fendal::bench
