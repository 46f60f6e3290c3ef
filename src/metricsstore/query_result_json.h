#pragma once
// Decoding of the JSON replies of the Prometheus query API into the
// query-result model of the metrics contract.
#include <string>
#include <string_view>
#include <vector>

#include "dao/metrics_dao.h"
#include "util/error.h"

namespace fendal::metricsstore {

// A query or range-query reply, {"status": ..., "data": {"resultType": ...,
// "result": ...}}, decoded by its result type: "scalar", "vector" or
// "matrix". Any other type gives the error "Received unexpected type: %v",
// and `unexpected` is set to tell it from a reply that does not decode.
Result<dao::QueryValue> DecodeQueryReply(std::string_view body, bool* unexpected);

// The "data" list of a label-names, label-values or series reply.
Result<std::vector<std::string>> DecodeStringList(std::string_view body);
Result<std::vector<dao::LabelSet>> DecodeLabelSets(std::string_view body);

}  // namespace fendal::metricsstore
