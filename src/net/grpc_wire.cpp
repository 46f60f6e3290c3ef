/*
 * Turns gRPC's wire forms into values and back: five-byte message prefixes, timeouts, compressed
 * bodies, metadata and status fields. On the way in, a prefix is read and judged before its body
 * matters, a compressed body is then inflated within a size limit and a memory budget, and headers
 * are sorted into call metadata or dropped. On the way out, messages get their prefix, and
 * metadata and a status become header fields. The functions share no state, and a refusal is
 * returned as a status or an empty optional for the caller to act on.
 */
#include "net/grpc_wire.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>

#include "net/router.h"
#include "util/base64.h"

namespace fendal::net {

namespace {

// Binary metadata goes out in base64 without padding, as gRPC sends it.
std::string BinaryValue(std::string_view bytes) {
  return util::Base64Encode(bytes, util::Base64Alphabet::kStandard, /*padded=*/false);
}

// The size test comes first because the subtraction would otherwise wrap and substr would throw.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Upper case fails, since HTTP/2 names are lower case, and so does a colon, which keeps
// pseudo-headers such as ":path" out of the metadata.
bool LegalKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// Bytes are taken as unsigned so that those from 0x80 up fail the upper bound instead of comparing
// as negative. An empty value passes.
bool LegalValue(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Headers that describe the HTTP/2 exchange rather than the call.
bool TransportHeader(std::string_view name) {
  return name == "te" || name == "content-type" || name == "user-agent" || name == "host" ||
         name == "content-length" || name.substr(0, 5) == "grpc-";
}

}  // namespace

// The view borrows. A short slice holds its bytes inside the grpc_slice object itself, so the view
// must not outlive that object, even while the data is still referenced elsewhere.
std::string_view SliceView(const grpc_slice& s) {
  return {reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(s)), GRPC_SLICE_LENGTH(s)};
}

// The length is big-endian: bytes 00 00 01 02 after the flag give 258. Each byte is widened before
// its shift, as a high byte shifted by 24 would not fit a signed int.
GrpcPrefix ReadGrpcPrefix(const unsigned char (&prefix)[kGrpcPrefixBytes]) {
  return {prefix[0], (uint32_t(prefix[1]) << 24) | (uint32_t(prefix[2]) << 16) | (uint32_t(prefix[3]) << 8) |
                         uint32_t(prefix[4])};
}

// The flag byte is 0, so what follows must be uncompressed. Only the low 32 bits of the length are
// written.
void WriteGrpcPrefix(char* at, size_t length) {
  at[0] = 0;
  at[1] = static_cast<char>(length >> 24);
  at[2] = static_cast<char>(length >> 16);
  at[3] = static_cast<char>(length >> 8);
  at[4] = static_cast<char>(length);
}

// The string must already start with its five reserved bytes, or the subtraction wraps. A string
// of 12 bytes gets length 7.
void FillGrpcPrefix(std::string& framed) { WriteGrpcPrefix(framed.data(), framed.size() - kGrpcPrefixBytes); }

GrpcEncoding EncodingOf(std::string_view name) {
  if (name.empty() || name == "identity") return GrpcEncoding::Identity;
  if (name == "gzip") return GrpcEncoding::Gzip;
  if (name == "deflate") return GrpcEncoding::Deflate;
  return GrpcEncoding::Unknown;
}

// Needs only the prefix, so a message can be refused before its body is read. The length compared
// is the one on the wire; the inflated size is checked by Inflate. A length equal to the maximum
// passes.
std::optional<grpc::Status> RefusePrefix(const GrpcPrefix& prefix, GrpcEncoding encoding,
                                         std::string_view encoding_name, size_t max_length) {
  if (prefix.flags > 1) return grpc::Status(grpc::StatusCode::INTERNAL, "invalid message flags");
  if (prefix.compressed() && encoding == GrpcEncoding::Identity)
    return grpc::Status(grpc::StatusCode::INTERNAL, "compressed message without grpc-encoding");
  // An encoding the front does not know matters only to a message it compressed.
  if (prefix.compressed() && encoding == GrpcEncoding::Unknown)
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "Compression algorithm '" + std::string(encoding_name) + "' is not supported");
  if (prefix.length > max_length) return MessageTooLarge(prefix.length, max_length);
  return std::nullopt;
}

// On entry *reserved is what the caller already holds for this message; it grows with each grant
// of reserve and stays grown on failure, so the caller knows how much to give back. *inflated is
// written only on success.
InflateFailure Inflate(const grpc::ByteBuffer& in, bool gzip, size_t limit, const std::function<bool(size_t)>& reserve,
                       size_t* reserved, grpc::ByteBuffer* inflated) {
  std::vector<grpc::Slice> slices;
  if (!in.Dump(&slices).ok()) return InflateFailure::Corrupt;
  z_stream z{};
  // Adding 16 selects the gzip wrapper; without it zlib expects its own header, which is what gRPC
  // calls deflate.
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return InflateFailure::NoRoom;
  std::vector<grpc::Slice> out;
  size_t total = 0;
  InflateFailure failure = InflateFailure::None;
  bool end = false;
  std::string chunk(64 * 1024, '\0');
  // The zlib state carries over from slice to slice, so a message may be split anywhere. Input
  // without slices never reaches the stream's end and comes out as Corrupt.
  for (size_t i = 0; i < slices.size() && failure == InflateFailure::None && !end; ++i) {
    z.next_in = const_cast<Bytef*>(slices[i].begin());
    z.avail_in = static_cast<uInt>(slices[i].size());
    while (z.avail_in > 0 && failure == InflateFailure::None && !end) {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      int rv = inflate(&z, Z_NO_FLUSH);
      if (rv == Z_MEM_ERROR) failure = InflateFailure::NoRoom;
      else if (rv != Z_OK && rv != Z_STREAM_END && rv != Z_BUF_ERROR) failure = InflateFailure::Corrupt;
      // Counted after each chunk of at most 64 KiB, so a small body that expands hugely is stopped
      // within one chunk of the limit.
      size_t produced = chunk.size() - z.avail_out;
      total += produced;
      if (failure == InflateFailure::None && total > limit) failure = InflateFailure::TooLarge;
      if (failure == InflateFailure::None && total > *reserved) {
        // Asks for at least 1 MiB at a time: starting from 0, the first chunk reserves 1 MiB, and
        // reserve is not called again until the total passes that.
        size_t more = std::max<size_t>(total - *reserved, 1 << 20);
        if (!reserve(more)) failure = InflateFailure::NoRoom;
        else *reserved += more;
      }
      // The slice copies the bytes, as chunk is overwritten by the next round.
      if (failure == InflateFailure::None && produced) out.emplace_back(chunk.data(), produced);
      if (rv == Z_STREAM_END) end = true;
      // No progress with input left and a fresh output buffer would repeat forever.
      if (rv == Z_BUF_ERROR && z.avail_in > 0 && produced == 0) failure = InflateFailure::Corrupt;
    }
  }
  inflateEnd(&z);
  if (failure == InflateFailure::None && !end) failure = InflateFailure::Corrupt;  // cut short
  if (failure == InflateFailure::None) *inflated = grpc::ByteBuffer(out.data(), out.size());
  return failure;
}

// For failures only: None would come back as a refusal too.
grpc::Status InflateRefusal(InflateFailure failure) {
  // As gRPC's server answers: a message it cannot decompress is an internal
  // error; only one past the receive limit is exhaustion.
  switch (failure) {
    case InflateFailure::Corrupt:
      return grpc::Status(grpc::StatusCode::INTERNAL, "Compressed message does not inflate");
    case InflateFailure::TooLarge:
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "Compressed message does not inflate within the receive limit");
    case InflateFailure::NoRoom:
    case InflateFailure::None:
      break;
  }
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many large messages in progress; try again later");
}

// One to eight digits and a unit: "250m" is 250 times 1,000,000 ns. A zero such as "0S" is a valid
// limit, distinct from the empty result for malformed text.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  int64_t unit = 0;  // in nanoseconds
  switch (text.back()) {
    case 'H': unit = duration_cast<nanoseconds>(hours(1)).count(); break;
    case 'M': unit = duration_cast<nanoseconds>(minutes(1)).count(); break;
    case 'S': unit = duration_cast<nanoseconds>(seconds(1)).count(); break;
    case 'm': unit = duration_cast<nanoseconds>(milliseconds(1)).count(); break;
    case 'u': unit = duration_cast<nanoseconds>(microseconds(1)).count(); break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // Eight digits of hours pass what nanoseconds hold: as far as they go.
  if (n > nanoseconds::max().count() / unit) return nanoseconds::max();
  // The product fits here: hours, the largest unit, get this far only up to 2,562,047.
  return nanoseconds(n * unit);
}

std::optional<std::pair<std::string, std::string>> CallMetadataOf(std::string_view name, std::string_view value) {
  if (TransportHeader(name) || !LegalKey(name)) return std::nullopt;
  if (EndsWith(name, "-bin")) {
    // Decoded bytes skip LegalValue, since binary metadata may hold any byte.
    auto decoded = util::Base64Decode(value);
    if (!decoded) return std::nullopt;
    return std::make_pair(std::string(name), std::move(*decoded));
  }
  if (!LegalValue(value)) return std::nullopt;
  return std::make_pair(std::string(name), std::string(value));
}

// The first of duplicate keys wins. The view points into the list, so it lasts only while that
// entry does.
std::optional<std::string_view> FirstMetadata(const HeaderList& metadata, std::string_view key) {
  for (const auto& [name, value] : metadata)
    if (name == key) return std::string_view(value);
  return std::nullopt;
}

// The limit counts encoded bytes, three for each escaped one. With a limit of 8, "é%" keeps the
// two-byte é at cost 6 and drops the percent sign, which would make 9. The same keep test serves
// the count and the encoding, so they agree.
std::string PercentEncodeStatusMessage(std::string_view text, size_t limit) {
  constexpr auto keep = [](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; };
  size_t cut = 0, encoded = 0;
  while (cut < text.size()) {
    // A character: one byte, or a UTF-8 lead byte and its continuation bytes,
    // so that a cut text still decodes.
    size_t n = 1;
    if (static_cast<unsigned char>(text[cut]) >= 0xc0)
      while (n < 4 && cut + n < text.size() && (static_cast<unsigned char>(text[cut + n]) & 0xc0) == 0x80) ++n;
    size_t cost = 0;
    for (size_t i = 0; i < n; ++i) cost += keep(static_cast<unsigned char>(text[cut + i])) ? 1 : 3;
    if (encoded + cost > limit) break;
    encoded += cost;
    cut += n;
  }
  return PercentEncode(text.substr(0, cut), keep);
}

std::string FramedMessage(grpc_byte_buffer* message) {
  std::string out(kGrpcPrefixBytes, '\0');
  grpc_byte_buffer_reader reader;
  if (grpc_byte_buffer_reader_init(&reader, message)) {
    grpc_slice slice;
    while (grpc_byte_buffer_reader_next(&reader, &slice)) {
      out.append(SliceView(slice));
      // Each slice from the reader carries a reference of its own; append has copied the bytes, so
      // it is dropped here.
      grpc_slice_unref(slice);
    }
    grpc_byte_buffer_reader_destroy(&reader);
  }
  FillGrpcPrefix(out);
  return out;
}

// Keys and values are copied, so the array may be freed afterwards.
void AppendMetadataFields(HeaderList& out, const grpc_metadata_array& md) {
  for (size_t i = 0; i < md.count; ++i) {
    std::string key(SliceView(md.metadata[i].key));
    std::string value(SliceView(md.metadata[i].value));
    if (EndsWith(key, "-bin")) value = BinaryValue(value);
    out.emplace_back(std::move(key), std::move(value));
  }
}

HeaderList GrpcResponseHeaders() {
  return {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-accept-encoding", "identity, deflate, gzip"}};
}

// Trailing metadata is added as it stands, so binary values must already be in base64, as
// AppendMetadataFields leaves them.
HeaderList GrpcStatusFields(const grpc::Status& status, const HeaderList& trailing_metadata) {
  HeaderList fields = {{"grpc-status", std::to_string(static_cast<int>(status.error_code()))}};
  if (!status.error_message().empty())
    fields.emplace_back("grpc-message", PercentEncodeStatusMessage(status.error_message()));
  if (!status.error_details().empty())
    fields.emplace_back("grpc-status-details-bin", BinaryValue(status.error_details()));
  for (const auto& f : trailing_metadata) fields.push_back(f);
  return fields;
}

// One header block for a call answered without any message. The HTTP status stays 200 even for an
// error, which grpc-status carries, and ":status" must precede the regular fields.
HeaderList GrpcTrailersOnly(const grpc::Status& status, const HeaderList& trailing_metadata) {
  HeaderList fields = {{":status", "200"}, {"content-type", "application/grpc"}};
  for (auto& f : GrpcStatusFields(status, trailing_metadata)) fields.push_back(std::move(f));
  return fields;
}

grpc::Status MessageTooLarge(size_t length, size_t max) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "Received message larger than max (" + std::to_string(length) + " vs. " + std::to_string(max) +
                          ")");
}

grpc::Status MetadataTooLarge(size_t bytes, size_t max) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "Received metadata larger than max (" + std::to_string(bytes) + " vs. " + std::to_string(max) +
                          ")");
}

grpc::Status RequestEndedInsideMessage() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "the request ended inside a message");
}

grpc::Status DeadlineExceeded() { return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"); }

grpc::Status NoMessageForUnary() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "No message returned for unary request");
}

}  // namespace fendal::net
