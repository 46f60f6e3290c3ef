#pragma once
// Every resource conversion as a message-to-message round trip, and messages
// with every field set, for the table-driven conversion tests.
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "model/model.h"
#include "util/error.h"

namespace fendal::serde::testing {

using google::protobuf::Message;

// FromPB then ToPB of one resource; FromPB given no message when `in` is null.
using RoundTrip = std::function<Result<std::unique_ptr<Message>>(const Message* in)>;

// FromPB alone, the record type-erased.
using FromPB = std::function<Result<model::RecordPtr>(const Message* in)>;

struct Resource {
  std::string message;  // short message name, "Device"
  RoundTrip round_trip;
  FromPB from_pb;
  const Message* prototype;
};

// Every resource conversion, by message name.
const std::vector<Resource>& Resources();
const Resource& ResourceOf(const std::string& message);

// A message of that type parsed from text format (the test fails on bad text).
std::unique_ptr<Message> Parse(const std::string& message, const std::string& text);

// The message converted to its record and back; the test fails when the
// conversion does.
std::unique_ptr<Message> RoundTripText(const std::string& message, const std::string& text);

// The JSON text of one record field after FromPB ("null" for an absent value).
std::string StoredJson(const std::string& message, const std::string& text, const std::string& field);
std::string StoredJson(const std::string& message, const Message& in, const std::string& field);

// Every field set: texts "s-<field name>", lists of two, maps of one entry,
// numbers 7, floats 1.5, true, enums 1, the first member of each one-of, nested
// messages filled the same way, times at 2021-03-04T05:06:07.123456789Z; the
// JSON and time text fields carry text their conversions accept.
std::unique_ptr<Message> Full(const Message& prototype);

// The subscriptions the device configurations look up: "sub-1" and "sub-2",
// each with regex "s-metric_family_regex" and interval 7.
dao::SubscriptionsDAO& TestSubscriptions();

// The differences of `got` from `expected`, empty when there are none. With
// `partial`, fields that `expected` does not set are not compared; `ignored`
// names fields (by full name) that are never compared.
std::string Differences(const Message& expected, const Message& got, bool partial = false,
                        const std::set<std::string>& ignored = {});

// Text format of the zero time.
inline constexpr const char* kZeroTime = "{ seconds: -62135596800 }";

}  // namespace fendal::serde::testing
