/*
 * Passes seconds and nanoseconds between protobuf timestamps and record times; a null pointer
 * becomes either the zero time or an empty optional, depending on which function the caller picks.
 */
#include "model/util_time.h"

namespace fendal::util {

model::Time TimeOrZero(const google::protobuf::Timestamp* ts) {
  if (!ts) return model::Time{};
  return model::Time::FromUnix(ts->seconds(), ts->nanos());
}

std::optional<model::Time> TimeOrNil(const google::protobuf::Timestamp* ts) {
  if (!ts) return std::nullopt;
  return model::Time::FromUnix(ts->seconds(), ts->nanos());
}

std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<model::Time>& t) {
  if (!t) return std::nullopt;
  google::protobuf::Timestamp ts;
  ts.set_seconds(t->seconds);
  ts.set_nanos(t->nanos);
  return ts;
}

}  // namespace fendal::util
