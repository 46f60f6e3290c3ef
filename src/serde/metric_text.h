#pragma once
// Metric families as Prometheus text exposition, the import text of the
// metrics store. Every line ends with a line feed; no timestamp is written.
#include <string>

#include "fendal/store/v1/metric.pb.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// All families in order, in one text (empty for no families). A family that
// cannot be rendered fails the whole text with INVALID_ARGUMENT naming it: a
// metric or label name outside the exposition grammar, a type MetricType does
// not declare, or a metric that lacks the value of its family's type.
Result<std::string> MetricFamiliesToString(const PBList<pb::MetricFamily>& families);

// Appends one family: "# HELP" when help is present, "# TYPE" before the first
// metric, then the sample lines of each metric (summaries their quantiles,
// "_sum" and "_count"; histograms their "_bucket" lines up to le="+Inf",
// "_sum" and "_count").
Error MetricFamilyToStringBuilder(std::string* buf, const pb::MetricFamily& family);

// Appends the label braces of a metric ("{}" without labels), with `extra`
// (the quantile or bucket bound of a summary or histogram line) last when it
// has a name.
struct LabelPair {
  std::string_view name;
  std::string_view value;
};
void LabelsToStringBuilder(std::string* buf, const PBList<pb::MetricLabelPair>& labels, LabelPair extra = {});

}  // namespace fendal::serde
