/*
 * Takes one answer from silence to its status: framed messages gather in out_, nghttp2 pulls them
 * through Provide, and the trailers follow once out_ is empty. The methods that submit check
 * state_ first, and it only moves forward, so late calls change nothing and sink_ is not used
 * after Close.
 */
#include "net/grpc_answer_writer.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace fendal::net {

grpc::Status NoRoomForAnswer() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many answers waiting to be read; try again later");
}

// The host must still be able to take these bytes back; after Close none are left.
GrpcAnswerWriter::~GrpcAnswerWriter() { Release(reserved_); }

void GrpcAnswerWriter::SubmitHeaders(const HeaderList& initial_metadata) {
  HeaderList headers = GrpcResponseHeaders();
  headers.insert(headers.end(), initial_metadata.begin(), initial_metadata.end());
  sink_->SubmitResponse(id_, headers, true);
}

void GrpcAnswerWriter::Open(const HeaderList& initial_metadata) {
  if (state_ != State::kSilent) return;
  state_ = State::kOpen;
  SubmitHeaders(initial_metadata);
}

bool GrpcAnswerWriter::Hold(size_t n) {
  if (!host_.ReserveAnswer(n)) return false;
  reserved_ += n;
  return true;
}

void GrpcAnswerWriter::Append(std::string framed) {
  if (state_ != State::kSilent && state_ != State::kOpen) return;
  if (Pending() == 0) {
    out_ = std::move(framed);
    out_pos_ = 0;
  } else {
    // What was sent goes once it is most of the buffer.
    if (out_pos_ > 0 && out_pos_ * 2 > out_.size()) {
      // With 60 of 100 bytes sent, 120 > 100 and the 40 left move to the front; with 50 sent they
      // stay, so an erase never moves more than it drops.
      out_.erase(0, out_pos_);
      out_pos_ = 0;
    }
    out_.append(framed);
  }
  if (state_ == State::kOpen) sink_->ResumeData(id_);
}

void GrpcAnswerWriter::Finish(grpc::Status status, HeaderList trailing_metadata, const HeaderList& initial_metadata) {
  if (Answered()) return;
  const State was = state_;
  // Set before the sink is called, so that Provide sends the trailers when it next finds out_
  // empty.
  state_ = State::kEnding;
  status_ = std::move(status);
  trailing_metadata_ = std::move(trailing_metadata);
  if (was == State::kOpen) {
    sink_->ResumeData(id_);
  } else if (Pending() > 0 || !initial_metadata.empty()) {
    SubmitHeaders(initial_metadata);
  } else {
    state_ = State::kDone;
    sink_->SubmitResponse(id_, GrpcTrailersOnly(status_, trailing_metadata_), false);
  }
}

void GrpcAnswerWriter::RespondHttp(int status) {
  if (state_ != State::kSilent) return;
  state_ = State::kDone;
  sink_->SubmitResponse(id_, {{":status", std::to_string(status)}}, false);
}

ssize_t GrpcAnswerWriter::Provide(uint8_t* buf, size_t len, uint32_t* flags) {
  if (size_t avail = Pending(); avail > 0) {
    size_t n = std::min(avail, len);
    std::memcpy(buf, out_.data() + out_pos_, n);
    out_pos_ += n;
    Release(n);
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
    // Told last, with out_ and reserved_ already settled, so that a host may append more from
    // within this call.
    host_.Taken(n);
    return static_cast<ssize_t>(n);
  }
  // EOF ends the DATA, and NO_END_STREAM leaves the stream open for the trailers, which carry its
  // end.
  if (state_ == State::kEnding) {
    state_ = State::kDone;
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    sink_->SubmitTrailers(id_, GrpcStatusFields(status_, trailing_metadata_));
    return 0;
  }
  // nghttp2 now leaves this body alone until ResumeData, so whatever adds output must call it.
  return NGHTTP2_ERR_DEFERRED;
}

void GrpcAnswerWriter::Release(size_t n) {
  // Bytes leave in order, and the held ones among them are given back
  // first: all of them once the output is empty.
  n = std::min(n, reserved_);
  if (n == 0) return;
  reserved_ -= n;
  host_.UnreserveAnswer(n);
}

void GrpcAnswerWriter::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  // Nobody will read the answer any more.
  std::string().swap(out_);
  out_pos_ = 0;
  Release(reserved_);
  sink_ = nullptr;
}

}  // namespace fendal::net
