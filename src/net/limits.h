#pragma once
// The bounds of the one-port front. Each is a constant; FrontLimits gathers
// the time limits (and the byte bounds, the calls in line and the streams
// open at once) so that tests running the front in-process can shorten them.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace fendal::net {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Connections open at once. The front also keeps a share of the process's
// descriptor limit free for the stores and files: the cap in force is the
// smaller of the two.
inline constexpr size_t kMaxConnections = 4096;
// Descriptors kept free for everything but client connections: this many,
// or an eighth of the limit when that is more.
inline constexpr size_t kReservedDescriptors = 64;

// Event loops that run the connections' I/O (each run by one thread at a
// time), and request handlers of the HTTP side that may block (the health
// check asks the stores, a CPU profile runs for its duration); requests
// beyond the handler queue are answered 503.
inline constexpr size_t kMaxIoThreads = 4;
// A loop lent to the handler of a call it read is handed on when the
// handler is about to wait, or at the latest after between one and two of
// these (LoanWatch).
inline constexpr auto kLoanWatchPeriod = std::chrono::milliseconds(5);
inline constexpr size_t kHttpWorkers = 8;
inline constexpr size_t kHttpQueue = 256;
// Handlers of the HTTP side that wait on the stores (the health check) run
// on workers of their own, so that a hung store holds up neither the metrics
// page nor the profiler; they share one check in flight, and each waits for
// it on its worker.
inline constexpr size_t kHttpStoreWorkers = 32;
// The front's threads past the few each of its pools keeps idle leave after
// this long without work.
inline constexpr auto kIdleThreadTime = std::chrono::seconds(10);

// HTTP/2: streams a client may have open at once on one connection
// (announced in SETTINGS; a stream past it is refused alone, REFUSED_STREAM),
// the decoded size of one header block (announced too; past it a request is
// answered 431, a gRPC call RESOURCE_EXHAUSTED), and the flow-control windows
// the front grants.
inline constexpr uint32_t kMaxConcurrentStreams = 20000;
inline constexpr size_t kMaxHeaderListBytes = 64 * 1024;
inline constexpr int32_t kStreamWindow = 1 << 20;
inline constexpr int32_t kConnectionWindow = 4 << 20;
// Streams a connection holds at most, the refused ones among them until
// their refusal has gone out: past it the client is told to go away
// (PROTOCOL_ERROR).
inline constexpr uint32_t kMaxHeldStreams = 2 * kMaxConcurrentStreams;
// CONTINUATION frames after a HEADERS frame. Clients split a header block
// into frames of 16 KiB (nghttp2, and so grpc-js, whatever frame size is
// announced): this lets a block of up to 16 MiB arrive whole, so that its
// request alone is refused. More ends the connection: the block would have
// to be decoded all the same.
inline constexpr size_t kMaxContinuations = 1024;
// HTTP/2 streams reset by their client before anything was done for them:
// younger than kPrematureResetAge, before their handler started, their call
// waited for a slot or their answer was given, and more than
// kDeadlineResetSlack before their deadline (grpc-timeout), which runs from
// when the client sent the headers: in a burst they wait in its buffers and
// the socket's before the session reads them. A connection may make a burst
// of kPrematureResetBurst such resets and then kPrematureResetRate a second;
// past that it is told to go away (ENHANCE_YOUR_CALM), the calls in flight
// finishing. Every other reset is an ordinary cancellation and costs nothing.
inline constexpr auto kPrematureResetAge = std::chrono::seconds(1);
inline constexpr auto kDeadlineResetSlack = std::chrono::seconds(1);
inline constexpr double kPrematureResetBurst = 1000;
inline constexpr double kPrematureResetRate = 200;
// The status message a gRPC answer carries, percent-encoded: longer texts are
// cut, so that the trailers stay within what every client takes.
inline constexpr size_t kMaxStatusMessageBytes = 4 * 1024;

// Request bodies of the HTTP side (HTTP/1.1 and HTTP/2); larger ones get 413.
inline constexpr size_t kMaxHttpBody = 1 << 20;
// Request headers of HTTP/1.1; larger ones get 431.
inline constexpr size_t kMaxHttp1Header = 64 * 1024;

// gRPC calls in progress through the front, by kind (CallClass). A call
// counts until it has finished and the handler that served it has returned
// (a client that leaves does not end a handler blocked on a store), so a slow
// store holds no more threads than its budget. Unary Store calls have a
// budget for each store they wait on, so that a stalled MongoDB holds up
// neither the calls served by Redis nor those by the metrics store. Streaming
// calls that go to the gRPC server hold a server thread for as long as they
// are open, so they have a budget of their own that unary calls never wait
// behind; reflection streams have the smallest, so that they cannot starve
// the Store methods; Noop, which touches no store, has one too, and so do the
// file transfers the front serves itself. A call past its budget waits in
// its kind's line for a slot until its deadline passes (then
// DEADLINE_EXCEEDED, as for a call that waited on its store), or, when it
// has none, for FrontLimits::queue_without_deadline (then
// RESOURCE_EXHAUSTED); a call that finds the line full (kMaxQueuedCalls,
// more than a burst of one client's calls brings) is refused at once with
// RESOURCE_EXHAUSTED. A call in line holds neither a thread nor a slot.
// Those that go to the gRPC server stay below its thread budget. The Store
// streams that wait (metrics, the device outbox) hold no thread and take no
// slot: they count only towards the streams open in the process.
inline constexpr size_t kMaxMongoCalls = 256;
inline constexpr size_t kMaxRedisCalls = 256;
inline constexpr size_t kMaxMetricsStoreCalls = 64;
inline constexpr size_t kMaxStreamingCalls = 640;
inline constexpr size_t kMaxReflectionCalls = 16;
inline constexpr size_t kMaxNoopCalls = 64;
inline constexpr size_t kMaxTransferCalls = 64;
inline constexpr size_t kMaxQueuedCalls = 16384;
// gRPC streams open in the process, answered or not: past it a new stream is
// refused at once with RESOURCE_EXHAUSTED, and nothing else on its connection
// changes. Set from the resident size of an open stream (docs/front.md).
inline constexpr size_t kMaxOpenStreams = 100000;

// Request bytes the front holds while a gRPC message or an HTTP body is
// being received, and the answers of gRPC calls (a stream's messages among
// them) until their client has read them: each reserves its length, on its
// connection and in the process, however small, since a connection may carry
// thousands of streams; a message, answer or body that finds no room is
// refused (RESOURCE_EXHAUSTED, 503). Within its share a connection may take
// what the process has left; beyond it only while kBufferedReserveBytes stay
// free for the others, and never more than kMaxConnectionBufferedBytes. A
// connection whose unread answers are beyond its share starts no new call
// until its client reads: its calls wait (within their deadlines), so that a
// client that does not read holds back itself rather than the others.
inline constexpr size_t kMaxConnectionBufferedBytes = 256u << 20;
inline constexpr size_t kMaxBufferedBytes = 1024u << 20;
inline constexpr size_t kConnectionShareBytes = 64u << 20;
inline constexpr size_t kBufferedReserveBytes = 256u << 20;
// Response bytes read ahead from a gRPC call before the client has taken
// them: past this the front stops reading from the call, so a slow reader
// holds the server's writer back.
inline constexpr size_t kStreamOutputBytes = 256 * 1024;

// How many bytes one connection reads before the I/O thread turns to others.
inline constexpr size_t kReadBurst = 256 * 1024;

struct FrontLimits {
  // gRPC streams open at once in the process (kMaxOpenStreams; a test
  // lowers it).
  size_t max_open_streams = kMaxOpenStreams;
  // The bytes held in the process, one connection's bound and share of
  // them, and what stays free for the connections within their shares
  // (kMaxBufferedBytes and the others), settable so that tests need not fill
  // them.
  size_t buffered_bytes = kMaxBufferedBytes;
  size_t connection_bytes = kMaxConnectionBufferedBytes;
  size_t connection_share = kConnectionShareBytes;
  size_t buffered_reserve = kBufferedReserveBytes;
  // Calls that may wait in line for a slot, for each kind (kMaxQueuedCalls).
  size_t queued_calls = kMaxQueuedCalls;
  // From accepting a connection to its first request's headers, and from
  // the first byte of a later HTTP/1.1 request to the end of its headers.
  Clock::duration header_timeout = seconds(10);
  // A whole HTTP/1.1 request, body included.
  Clock::duration request_timeout = seconds(60);
  // A keep-alive connection with nothing in progress (HTTP/1.1 between
  // requests, HTTP/2 without open streams).
  Clock::duration idle_timeout = seconds(120);
  // Output waiting for a peer that does not read.
  Clock::duration write_timeout = seconds(30);
  // After the front has said all it will say, how long it reads and drops
  // what the peer still sends, so that closing does not reset the answer.
  Clock::duration linger = seconds(1);
  // How long a gRPC call without a deadline waits for a slot of its budget,
  // or for its connection's client to read: as long as MongoDB's client
  // waits by default to find its server.
  Clock::duration queue_without_deadline = seconds(30);
  // How often the time limits are checked.
  Clock::duration sweep_interval = milliseconds(250);
};

}  // namespace fendal::net
