#include "net/call_channel.h"

#include <grpc/support/time.h>
#include <grpcpp/server.h>

#include "net/handover.h"

// gRPC's own in-process channel maker, which grpc::Server::InProcessChannel
// wraps in a C++ channel; exported by libgrpc, though not in its public
// headers (the build stops when it is missing: cmake/FendalDeps.cmake).
grpc_channel* grpc_inproc_channel_create(grpc_server* server, const grpc_channel_args* args, void* reserved);

namespace fendal::net {

thread_local int CallStart::depth_ = 0;

std::unique_ptr<CallChannel> CallChannel::New(grpc::Server* server) {
  if (!server || !server->c_server()) return nullptr;
  std::unique_ptr<CallChannel> c(new CallChannel());
  grpc_init();
  auto integer = [](const char* key, int value) {
    grpc_arg a{};
    a.type = GRPC_ARG_INTEGER;
    a.key = const_cast<char*>(key);
    a.value.integer = value;
    return a;
  };
  grpc_arg args[] = {
      // The server enforces its own receive limit; the front passes answers of any size.
      integer(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1),
      integer(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1),
      // A retried call would keep a copy of what it sent.
      integer(GRPC_ARG_ENABLE_RETRIES, 0),
  };
  grpc_channel_args channel_args{std::size(args), args};
  c->channel_ = grpc_inproc_channel_create(server->c_server(), &channel_args, nullptr);
  c->shutdown_tag_.functor_run = &CallChannel::OnShutdown;
  c->shutdown_tag_.inlineable = 0;
  c->shutdown_tag_.channel = c.get();
  c->cq_ = grpc_completion_queue_create_for_callback(&c->shutdown_tag_, nullptr);
  if (!c->channel_ || !c->cq_) return nullptr;
  return c;
}

void CallChannel::Shutdown() {
  if (cq_ && !shutting_down_) {
    HandOver(&shutdown_tag_);
    grpc_completion_queue_shutdown(cq_);
  }
  shutting_down_ = true;
}

CallChannel::~CallChannel() {
  if (cq_) {
    Shutdown();
    std::unique_lock<std::mutex> lock(mu_);
    // Calls whose server is gone may never end; their queue is then left as it is.
    if (cv_.wait_for(lock, std::chrono::seconds(5), [&] { return shut_down_; })) grpc_completion_queue_destroy(cq_);
  }
  if (channel_) grpc_channel_destroy(channel_);
  grpc_shutdown();
}

void CallChannel::OnShutdown(grpc_completion_queue_functor* f, int) {
  TakeOver(f);
  CallChannel* c = static_cast<ShutdownTag*>(f)->channel;
  std::lock_guard<std::mutex> lock(c->mu_);
  c->shut_down_ = true;
  c->cv_.notify_all();
}

CallHandle CallChannel::NewCall(const std::string& method, const std::chrono::nanoseconds* timeout) {
  gpr_timespec deadline = timeout ? gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                                 gpr_time_from_nanos(timeout->count(), GPR_TIMESPAN))
                                  : gpr_inf_future(GPR_CLOCK_REALTIME);
  grpc_slice name = grpc_slice_from_copied_buffer(method.data(), method.size());
  grpc_call* call = grpc_channel_create_call(channel_, nullptr, GRPC_PROPAGATE_DEFAULTS, cq_, name, nullptr,
                                             deadline, nullptr);
  grpc_slice_unref(name);
  return CallHandle(call);
}

}  // namespace fendal::net
