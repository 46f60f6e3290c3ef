#pragma once
// What each unary method of the Store service waits on, declared once beside
// the generated lists of the methods (service/store_methods.h): the front
// admits calls by it, each store with a budget of its own, so that a store
// that stalls holds up only the calls that need it. The lists name the
// methods that need no MongoDB; every other unary method waits on MongoDB
// (with the record cache on, some also on Redis before it). A name here that
// is not a unary method of the service fails the build.
#include <string_view>

#include "service/store_methods.h"

namespace fendal::service {

enum class WaitsOn { kMongo, kRedis, kMetricsStore, kNothing };

// Served by Redis alone (store_grpc_server_live.cpp): tokens, device
// activity, checkout sessions and the device tunnel. TrackActiveAccount
// looks the account up in MongoDB too, so it is not among them.
#define FENDAL_STORE_REDIS_METHODS(X)   \
  X(CreateTokens)                       \
  X(FindAccessToken)                    \
  X(FindRefreshToken)                   \
  X(TrackActiveDevice)                  \
  X(CreateStripeCheckoutSession)        \
  X(FindStripeCheckoutSession)          \
  X(DeviceTunnelEnqueueToDeviceOutbox)  \
  X(DeviceTunnelEnqueueDeviceReply)     \
  X(DeviceTunnelReceiveReplyFromDevice)

// Served by the metrics store alone.
#define FENDAL_STORE_METRICS_STORE_METHODS(X) X(StoreMetrics)

// Served without a store.
#define FENDAL_STORE_STORELESS_METHODS(X) X(Noop)

// Of the call path ("/fendal.store.v1.Store/FindDevice"); kMongo for any
// other path.
WaitsOn WaitsOnOf(std::string_view path);

}  // namespace fendal::service
