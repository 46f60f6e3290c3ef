/*
 * Encodes commands in the Redis protocol and runs exchanges over one socket. DialConn connects,
 * starts TLS if asked and sends the set-up commands through RoundTrip, which is one Send followed
 * by a Receive per expected reply. Bytes read go into reader_, which gives back whole replies and
 * keeps the rest for the next call. A failed read, write or parse sets broken_, since the place in
 * the reply stream is then lost.
 */
#include "redis/conn.h"

#include <charconv>
#include <cstring>
#include <utility>

namespace fendal::redis {

void AppendCommand(std::string* out, std::span<const std::string_view> argv) {
  // "*<count>\r\n", then "$<length>\r\n<bytes>\r\n" for each argument.
  size_t size = 1 + 20 + 2;
  // Reserves 20 digits for each number, the longest a 64-bit size can have, so the writes below
  // need no bounds checks. For GET k that is 77 bytes, of which 20 are used.
  for (std::string_view arg : argv) size += 1 + 20 + 2 + arg.size() + 2;
  const size_t at = out->size();
  out->resize(at + size);
  // Taken after the resize, which may move the buffer.
  char* p = out->data() + at;
  char* const end = out->data() + out->size();
  auto line = [&](char kind, size_t n) {
    *p++ = kind;
    p = std::to_chars(p, end, n).ptr;
    *p++ = '\r';
    *p++ = '\n';
  };
  line('*', argv.size());
  for (std::string_view arg : argv) {
    line('$', arg.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!arg.empty()) std::memcpy(p, arg.data(), arg.size());
    p += arg.size();
    *p++ = '\r';
    *p++ = '\n';
  }
  // Cuts off the unused part of the estimate; what `out` held before the call is kept, so commands
  // can be strung together.
  out->resize(static_cast<size_t>(p - out->data()));
}

Conn::Conn(std::unique_ptr<Socket> socket)
    : created_at(Clock::now()), used_at(created_at), socket_(std::move(socket)) {}

Error Conn::Send(const Context& ctx, std::string_view request, Clock::time_point deadline) {
  Error err = socket_->Write(request, ctx, deadline);
  // Part of the request may already be out, so nothing more can be sent after it.
  if (err) broken_ = true;
  sent_ = !err;
  return err;
}

Result<Reply> Conn::Receive(const Context& ctx, Clock::time_point deadline) {
  for (;;) {
    // Buffered replies come first: one read may bring several, and reading the socket again would
    // wait for bytes that are already here.
    auto next = reader_.Next();
    if (!next.ok()) {
      broken_ = true;
      return next.error();
    }
    if (*next) return std::move(**next);
    char buf[16 * 1024];
    // Right after a request its reply is a round trip away: the wait comes
    // before the read that would find nothing.
    auto n = socket_->Read(buf, sizeof buf, ctx, deadline, std::exchange(sent_, false));
    if (!n.ok()) {
      // A timeout counts too, as the late reply would be read as the answer to a later request.
      broken_ = true;
      return n.error();
    }
    reader_.Feed(buf, *n);
  }
}

Error Conn::ReceiveNow(std::vector<Reply>* replies) {
  for (;;) {
    char buf[16 * 1024];
    auto n = socket_->ReadNow(buf, sizeof buf);
    if (!n.ok()) {
      broken_ = true;
      return n.error();
    }
    if (*n == 0) break;
    reader_.Feed(buf, *n);
  }
  // Parsing starts once the socket has nothing more to give; an incomplete item stays in reader_
  // for the next call.
  for (;;) {
    auto next = reader_.Next();
    if (!next.ok()) {
      broken_ = true;
      return next.error();
    }
    if (!*next) return {};
    replies->push_back(std::move(**next));
  }
}

Error Conn::RoundTrip(const Context& ctx, std::string_view request, size_t count, std::vector<Reply>* replies,
                      Duration read_timeout, Duration write_timeout) {
  used_at = Clock::now();
  if (Error err = Send(ctx, request, DeadlineAfter(write_timeout))) return err;
  // One deadline for all the replies, started after the write; on failure `replies` keeps those
  // that had arrived.
  const Clock::time_point deadline = DeadlineAfter(read_timeout);
  replies->reserve(replies->size() + count);
  for (size_t i = 0; i < count; ++i) {
    auto reply = Receive(ctx, deadline);
    if (!reply.ok()) return reply.error();
    replies->push_back(std::move(reply).value());
  }
  used_at = Clock::now();
  return {};
}

Result<std::unique_ptr<Conn>> DialConn(const Context& ctx, const Options& options, const std::string& addr,
                                       const TlsConfig* tls) {
  // Covers both the connect and the TLS handshake; the set-up commands below have the read and
  // write timeouts.
  const Clock::time_point deadline = DeadlineAfter(options.dial_timeout);
  auto socket = Socket::Dial(options.network, addr, ctx, deadline);
  if (!socket.ok()) return socket.error();
  if (tls)
    if (Error err = (*socket)->StartTLS(*tls, options.host, ctx, deadline)) return err;
  auto conn = std::make_unique<Conn>(std::move(socket).value());

  // Authentication, database and name in one round trip.
  std::string request;
  size_t count = 0;
  // AUTH goes first because a server that asks for a password refuses the other commands until
  // then.
  if (!options.password.empty()) {
    if (options.username.empty()) AppendCommand(&request, {"AUTH", options.password});
    else AppendCommand(&request, {"AUTH", options.username, options.password});
    ++count;
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (options.db > 0) {
    const std::string db = std::to_string(options.db);
    AppendCommand(&request, {"SELECT", db});
    ++count;
  }
  if (!options.client_name.empty()) {
    AppendCommand(&request, {"CLIENT", "SETNAME", options.client_name});
    ++count;
  }
  if (count == 0) return conn;
  std::vector<Reply> replies;
  if (Error err = conn->RoundTrip(ctx, request, count, &replies, options.read_timeout, options.write_timeout))
    return err;
  // Any refused set-up command fails the dial, so no connection is handed out with the wrong user
  // or database.
  for (const Reply& r : replies)
    if (r.IsError()) return ServerError(r.str);
  return conn;
}

}  // namespace fendal::redis
