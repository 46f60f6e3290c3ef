#pragma once
// The gRPC wire over HTTP/2 as the front speaks it, where it answers in gRPC's
// server's stead: the 5-byte message prefix and its compressed flag, gzip and
// deflate inflation, "grpc-timeout", which request headers become call
// metadata ("-bin" values in base64), the percent-encoded "grpc-message", the
// header sets of an answer (headers, trailers, or trailers alone) and the
// error texts gRPC's server gives. The answers were checked against gRPC C++
// 1.51, the version built here; the differential test of the front
// (tests/e2e/front) sends the same requests to both and fails when they part.
#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/limits.h"

namespace fendal::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// --- Messages ------------------------------------------------------------------

// A message's prefix: a flags byte (1: compressed) and a 4-byte length.
inline constexpr size_t kGrpcPrefixBytes = 5;

struct GrpcPrefix {
  uint8_t flags = 0;
  uint32_t length = 0;
  bool compressed() const { return flags == 1; }
};
GrpcPrefix ReadGrpcPrefix(const unsigned char (&prefix)[kGrpcPrefixBytes]);
// Writes the prefix of an uncompressed message of `length` bytes at `at`.
void WriteGrpcPrefix(char* at, size_t length);
// `framed` holds a message after kGrpcPrefixBytes of room: fills the prefix in.
void FillGrpcPrefix(std::string& framed);

// The request's "grpc-encoding".
enum class GrpcEncoding { Identity, Gzip, Deflate, Unknown };
GrpcEncoding EncodingOf(std::string_view name);

// The refusal a message prefix earns before any of its bytes are read, as
// gRPC's server gives it: flags other than 0 and 1, a compressed message
// without an encoding or with one the front does not know (`encoding_name`),
// a length past `max_length`.
std::optional<grpc::Status> RefusePrefix(const GrpcPrefix& prefix, GrpcEncoding encoding,
                                         std::string_view encoding_name, size_t max_length);

// Why a compressed message did not inflate.
enum class InflateFailure { None, Corrupt, TooLarge, NoRoom };
// Inflates `in` (gzip or deflate) into `inflated`, refusing output past
// `limit`; output beyond `*reserved` bytes asks `reserve` for more as it
// grows (at least 1 MiB at a time) and adds what it got to `*reserved`.
InflateFailure Inflate(const grpc::ByteBuffer& in, bool gzip, size_t limit, const std::function<bool(size_t)>& reserve,
                       size_t* reserved, grpc::ByteBuffer* inflated);
// The status a failed inflation answers (not for None).
grpc::Status InflateRefusal(InflateFailure failure);

// --- Request headers -------------------------------------------------------------

// The deadline that a "grpc-timeout" value gives, from now.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text);

// What a regular request header (lower-case name) becomes among the call's
// metadata: nothing for the headers of the HTTP/2 exchange and gRPC's own
// ("grpc-*"), an illegal name, or an illegal value; a "-bin" value decoded.
std::optional<std::pair<std::string, std::string>> CallMetadataOf(std::string_view name, std::string_view value);
// The first value under `key` among a call's metadata.
std::optional<std::string_view> FirstMetadata(const HeaderList& metadata, std::string_view key);

// --- Answers -------------------------------------------------------------------

// "grpc-message" form: bytes outside printable ASCII, and "%", percent-encoded;
// cut after the last whole character that keeps it within `limit` bytes.
std::string PercentEncodeStatusMessage(std::string_view text, size_t limit = kMaxStatusMessageBytes);

std::string_view SliceView(const grpc_slice& s);
// A message of gRPC's core, framed: its prefix, then its bytes.
std::string FramedMessage(grpc_byte_buffer* message);
// Appends the server's metadata as header fields ("-bin" values in base64).
void AppendMetadataFields(HeaderList& out, const grpc_metadata_array& md);

// The headers of an answer that carries messages (or whose status follows as
// trailers).
HeaderList GrpcResponseHeaders();
// The status and the server's trailing metadata, as trailers.
HeaderList GrpcStatusFields(const grpc::Status& status, const HeaderList& trailing_metadata = {});
// An answer without messages: status and trailing metadata in the headers
// ("trailers-only").
HeaderList GrpcTrailersOnly(const grpc::Status& status, const HeaderList& trailing_metadata = {});

// --- gRPC's own error texts -------------------------------------------------------

grpc::Status MessageTooLarge(size_t length, size_t max);
grpc::Status MetadataTooLarge(size_t bytes, size_t max);
// The client ended its side inside a message.
grpc::Status RequestEndedInsideMessage();
grpc::Status DeadlineExceeded();
// A unary call whose server finished OK without an answer.
grpc::Status NoMessageForUnary();

}  // namespace fendal::net
