#pragma once
// A client channel whose calls take a lock on the calling thread as they
// start, as each answer arrives and as they end. The fakes behind the server
// take the same lock in the handlers, so that what a test sets up before a
// call and reads after it is ordered with the handlers' accesses by a lock
// ThreadSanitizer can see: gRPC orders them too, but inside libraries that are
// not built with it.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fendal::fakes {

class OrderingInterceptor : public ::grpc::experimental::Interceptor {
 public:
  explicit OrderingInterceptor(std::mutex* mu) : mu_(mu) {}
  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    using ::grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS))
      std::lock_guard lock(*mu_);
    methods->Proceed();
  }

 private:
  std::mutex* mu_;
};

class OrderingInterceptorFactory : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit OrderingInterceptorFactory(std::mutex* mu) : mu_(mu) {}
  ::grpc::experimental::Interceptor* CreateClientInterceptor(::grpc::experimental::ClientRpcInfo*) override {
    return new OrderingInterceptor(mu_);
  }

 private:
  std::mutex* mu_;
};

// An insecure channel to `target` whose calls take `mu` as above.
inline std::shared_ptr<::grpc::Channel> OrderedChannel(const std::string& target, std::mutex* mu) {
  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<OrderingInterceptorFactory>(mu));
  return ::grpc::experimental::CreateCustomChannelWithInterceptors(target, ::grpc::InsecureChannelCredentials(),
                                                                   ::grpc::ChannelArguments(), std::move(creators));
}

}  // namespace fendal::fakes
