/*
 * Cuts DATA into messages: Take fills the prefix, then the body, and EndMessage queues the result
 * and tells the host. Take stops while a message is queued and the rest waits in held_; after Pop,
 * TakeHeld goes on from there. A refusal goes to the host, which is expected to have called Drop
 * before Refuse returns.
 */
#include "net/grpc_request_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fendal::net {

void GrpcRequestReader::SetEncoding(GrpcEncoding encoding, std::string name) {
  encoding_ = encoding;
  if (encoding == GrpcEncoding::Unknown) unknown_encoding_ = std::move(name);
}

void GrpcRequestReader::OnData(const uint8_t* data, size_t len) {
  if (dropped_) {
    host_.Acknowledge(len);
    return;
  }
  // Bytes already held go first, so new ones queue behind them to keep their order.
  size_t taken = held_pos_ == held_.size() ? Take(data, len) : 0;
  if (taken) host_.Acknowledge(taken);
  if (dropped_) {
    // A refusal partway, as when inflating fails, leaves the tail of this data to acknowledge
    // here, since Drop knows only of held_.
    if (taken < len) host_.Acknowledge(len - taken);
    return;
  }
  held_.append(reinterpret_cast<const char*>(data) + taken, len - taken);
}

// Given 12 bytes, a 5-byte prefix with 3 of body and then 4 more, this takes 8 and leaves 4 while
// the first message waits.
size_t GrpcRequestReader::Take(const uint8_t* data, size_t len) {
  size_t taken = 0;
  while (taken < len && ready_.empty() && !dropped_) {
    if (!in_message_) {
      size_t k = std::min(sizeof prefix_ - prefix_len_, len - taken);
      std::memcpy(prefix_ + prefix_len_, data + taken, k);
      prefix_len_ += k;
      taken += k;
      if (prefix_len_ < sizeof prefix_) break;
      if (!BeginMessage()) return len;
      // An empty message is complete with its prefix; without this it would wait for a further
      // byte that may never come.
      if (need_ == 0) EndMessage();
      continue;
    }
    size_t k = std::min(need_, len - taken);
    // The slice copies the bytes, so the caller may reuse or erase its buffer.
    parts_.emplace_back(data + taken, k);
    taken += k;
    need_ -= k;
    if (need_ == 0) EndMessage();
  }
  return taken;
}

void GrpcRequestReader::TakeHeld() {
  if (held_pos_ == held_.size() || dropped_) return;
  size_t taken = Take(reinterpret_cast<const uint8_t*>(held_.data()) + held_pos_, held_.size() - held_pos_);
  if (dropped_) return;  // Drop acknowledged the rest
  held_pos_ += taken;
  host_.Acknowledge(taken);
  if (held_pos_ == held_.size()) {
    held_.clear();
    held_pos_ = 0;
    // OnRemoteClose could not tell while bytes were held; once the last is taken, a message cut
    // short shows.
    if (Truncated()) host_.Refuse(RequestEndedInsideMessage());
  } else if (held_pos_ >= held_.size() / 2) {
    // A long stream whose client keeps the window full never drains what is
    // held: what was taken goes, or the buffer would grow with every byte
    // the stream carries.
    held_.erase(0, held_pos_);
    held_pos_ = 0;
  }
}

bool GrpcRequestReader::Truncated() const {
  return remote_closed_ && !dropped_ && (in_message_ || prefix_len_ > 0) && Unconsumed() == 0;
}

bool GrpcRequestReader::BeginMessage() {
  const GrpcPrefix prefix = ReadGrpcPrefix(prefix_);
  compressed_ = prefix.compressed();
  // A message past the limit is refused on its length alone: none of it is buffered.
  if (auto refusal = RefusePrefix(prefix, encoding_, unknown_encoding_, max_message_)) {
    host_.Refuse(std::move(*refusal));
    return false;
  }
  if (prefix.length > 0) {
    if (!host_.Reserve(prefix.length)) {
      host_.Refuse(InflateRefusal(InflateFailure::NoRoom));
      return false;
    }
    message_reserved_ = prefix.length;
  }
  in_message_ = true;
  need_ = prefix.length;
  return true;
}

void GrpcRequestReader::EndMessage() {
  in_message_ = false;
  prefix_len_ = 0;
  Message m{grpc::ByteBuffer(parts_.data(), parts_.size()), message_reserved_};
  parts_.clear();
  // The reservation now belongs to m; if it stayed here too, Drop would give it back twice.
  message_reserved_ = 0;
  if (compressed_) {
    grpc::ByteBuffer inflated;
    InflateFailure failure =
        Inflate(m.buffer, encoding_ == GrpcEncoding::Gzip, max_message_, [this](size_t n) { return host_.Reserve(n); },
                &m.reserved, &inflated);
    if (failure != InflateFailure::None) {
      // m is not in ready_, so the Drop that follows a refusal would miss its bytes.
      if (m.reserved) host_.Unreserve(m.reserved);
      host_.Refuse(InflateRefusal(failure));
      return;
    }
    m.buffer = std::move(inflated);
  }
  ++messages_;
  ready_.push_back(std::move(m));
  host_.OnMessage();
}

bool GrpcRequestReader::OnRemoteClose() {
  remote_closed_ = true;
  if (!Truncated()) return true;
  host_.Refuse(RequestEndedInsideMessage());
  return false;
}

GrpcRequestReader::Message GrpcRequestReader::Pop() {
  Message m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

void GrpcRequestReader::Drop() {
  // Set first, this ends a Take in progress. What is given back below is also emptied, so a second
  // call gives back nothing more.
  dropped_ = true;
  if (Unconsumed()) host_.Acknowledge(Unconsumed());
  held_.clear();
  held_pos_ = 0;
  for (Message& m : ready_)
    if (m.reserved) host_.Unreserve(m.reserved);
  ready_.clear();
  parts_.clear();
  if (message_reserved_) host_.Unreserve(message_reserved_);
  message_reserved_ = 0;
}

}  // namespace fendal::net
