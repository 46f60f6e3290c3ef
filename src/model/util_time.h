#pragma once
// Conversions between record times and API timestamps (absent = nullptr /
// std::nullopt).
#include <google/protobuf/timestamp.pb.h>

#include <optional>

#include "model/types.h"

namespace fendal::util {

// Absent gives the zero time; present gives the timestamp's instant in UTC.
model::Time TimeOrZero(const google::protobuf::Timestamp* ts);
// Absent stays absent; present gives the instant in UTC.
std::optional<model::Time> TimeOrNil(const google::protobuf::Timestamp* ts);
// Absent stays absent; present gives seconds and nanoseconds since the Unix
// epoch (the zero time gives -62135596800 seconds).
std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<model::Time>& t);

}  // namespace fendal::util
