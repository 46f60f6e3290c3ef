/*
 * Short forms for calling the Store service on loopback and for checking what came back. Connect
 * makes a stub, Call runs a unary method on it under a deadline, and Ok, Is and Same turn the
 * outcome into gtest results whose failure text shows the values. The field helpers go through
 * protobuf reflection, so a templated test can work on message types it knows only as parameters.
 * RpcOf and its aliases take the request and response types from a stub method pointer, so such a
 * test can be parameterised by the method alone.
 */
#pragma once
// What the end-to-end tests of the records share: names unique to a run, the
// generated stub's calls with a time limit, their statuses, and the fields
// every resource message has, by name.
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fendal/store/v1/store_service.grpc.pb.h"

namespace fendal::e2e {

using namespace std::chrono_literals;
namespace pb = ::fendal::store::v1;
using Stub = pb::Store::Stub;
using google::protobuf::Message;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Names unique to this run: the shared test database outlives it.
inline const std::string& RunTag() {
  // Built on the first call and kept, so every name made by this process carries the same pid and
  // start time.
  static const std::string run = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  return run;
}
inline std::string Unique(const std::string& what) {
  // Starts at zero, being static, and is atomic so that threads asking at once get different
  // numbers: Unique("file") in process 4711 gives "file-4711-<time>-0", then "-1".
  static std::atomic<int> n;
  return what + "-" + RunTag() + "-" + std::to_string(n++);
}

inline std::unique_ptr<Stub> Connect(int port) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default receive limit of 4 MiB, which would fail a larger response in the
  // client.
  args.SetMaxReceiveMessageSize(-1);
  return pb::Store::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

// One unary call; `md` is sent as request metadata.
template <class Req, class Resp>
grpc::Status Call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                  Resp* resp, const Metadata& md = {}, std::chrono::milliseconds limit = 10s) {
  // A ClientContext serves one call only, so each call makes its own.
  grpc::ClientContext ctx;
  // The deadline is a point in time covering the whole call: a server that hangs gives
  // DEADLINE_EXCEEDED instead of blocking the test.
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  return (stub.*method)(&ctx, req, resp);
}

inline testing::AssertionResult Ok(const grpc::Status& s) {
  if (s.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "status " << s.error_code() << " \"" << s.error_message() << "\"";
}

inline testing::AssertionResult Is(const grpc::Status& s, grpc::StatusCode code, const std::string& text) {
  if (s.error_code() == code && s.error_message() == text) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "status " << s.error_code() << " \"" << s.error_message() << "\", want " << code
                                     << " \"" << text << "\"";
}

// Equals is strict: a field with presence that is unset differs from one set to its default.
inline testing::AssertionResult Same(const Message& got, const Message& want) {
  if (google::protobuf::util::MessageDifferencer::Equals(got, want)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got  " << got.ShortDebugString() << "\nwant " << want.ShortDebugString();
}

// The fields of a message by name, for what every resource message has.
inline const google::protobuf::FieldDescriptor* FieldOf(const Message& m, const std::string& name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << m.GetTypeName() << " has no " << name;
  return f;
}
template <class M>
M& Sub(Message& holder, const std::string& name) {
  // The cast is unchecked, so M must be the field's own generated type. MutableMessage creates an
  // unset submessage, after which Has is true for it; a non-const holder picks this overload even
  // for a plain read.
  return static_cast<M&>(*holder.GetReflection()->MutableMessage(&holder, FieldOf(holder, name)));
}
template <class M>
const M& Sub(const Message& holder, const std::string& name) {
  // Leaves the holder as it is: an unset field reads as the default instance.
  return static_cast<const M&>(holder.GetReflection()->GetMessage(holder, FieldOf(holder, name)));
}
inline bool Has(const Message& m, const std::string& name) {
  // Looks the name up without FieldOf, so a type that lacks the field gives false and no test
  // failure. The field must be singular.
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f && m.GetReflection()->HasField(m, f);
}
inline std::string Text(const Message& m, const std::string& name) {
  return m.GetReflection()->GetString(m, FieldOf(m, name));
}
inline void SetText(Message& m, const std::string& name, const std::string& value) {
  m.GetReflection()->SetString(&m, FieldOf(m, name), value);
}
// The ids of a list response's records.
inline std::vector<std::string> IDs(const Message& resp, const std::string& many) {
  std::vector<std::string> ids;
  const auto* f = FieldOf(resp, many);
  for (int i = 0; i < resp.GetReflection()->FieldSize(resp, f); i++)
    ids.push_back(Text(resp.GetReflection()->GetRepeatedMessage(resp, f, i), "id"));
  return ids;
}
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index before kDigits. 0xAF gives
  // digits 10 and 15, "af".
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}
// Nanos count forward from the second even before 1970, so -1 s with 500000000 ns is -500.
inline int64_t Millis(const google::protobuf::Timestamp& t) { return t.seconds() * 1000 + t.nanos() / 1000000; }
// A message without the times the store stamps, to compare the rest whole.
template <class M>
M Timeless(M m) {
  // Works on the by-value copy, so the caller's message keeps its times. Names the type lacks are
  // skipped, and submessages keep theirs.
  for (const char* name : {"created_at", "updated_at", "deleted_at"})
    if (const auto* f = m.GetDescriptor()->FindFieldByName(name)) m.GetReflection()->ClearField(&m, f);
  return m;
}

// Left undefined, so a pointer of any shape but a unary stub method fails to compile.
template <class M>
struct RpcOf;
template <class Req, class Resp>
struct RpcOf<grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*)> {
  using Request = Req;
  using Response = Resp;
};
// RequestOf<&Stub::Noop> is pb::NoopRequest.
template <auto kMethod>
using RequestOf = typename RpcOf<decltype(kMethod)>::Request;
template <auto kMethod>
using ResponseOf = typename RpcOf<decltype(kMethod)>::Response;

}  // namespace fendal::e2e
