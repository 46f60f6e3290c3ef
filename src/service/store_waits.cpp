/*
 * Turns the header's method lists into a lookup from call path to the store that call waits on.
 * The same lists are expanded twice: at compile time, to check each name against the unary
 * methods, and at run time, to fill the map WaitsOnOf reads. A path absent from the map counts as
 * waiting on MongoDB.
 */
#include "service/store_waits.h"

#include <algorithm>
#include <unordered_map>

namespace fendal::service {
namespace {

#define FENDAL_STORE_METHOD_NAME(M) std::string_view(#M),
constexpr std::string_view kUnary[] = {FENDAL_STORE_UNARY_METHODS(FENDAL_STORE_METHOD_NAME)};
#undef FENDAL_STORE_METHOD_NAME

constexpr bool IsUnary(std::string_view name) {
  return std::find(std::begin(kUnary), std::end(kUnary), name) != std::end(kUnary);
}

#define FENDAL_STORE_CHECK_UNARY(M) static_assert(IsUnary(#M), #M " is not a unary method of the Store service");
FENDAL_STORE_REDIS_METHODS(FENDAL_STORE_CHECK_UNARY)
FENDAL_STORE_METRICS_STORE_METHODS(FENDAL_STORE_CHECK_UNARY)
FENDAL_STORE_STORELESS_METHODS(FENDAL_STORE_CHECK_UNARY)
#undef FENDAL_STORE_CHECK_UNARY

const std::unordered_map<std::string_view, WaitsOn>& NotMongo() {
  // Built on the first call, which the language makes safe between threads, and only read after
  // that. The keys are views, so the path text must outlive the table. emplace keeps the first
  // entry if a method stands in two lists.
  static const std::unordered_map<std::string_view, WaitsOn> table = [] {
    std::unordered_map<std::string_view, WaitsOn> t;
#define FENDAL_STORE_WAITS(M, on) t.emplace(FENDAL_STORE_METHOD_PATH(M), on);
#define FENDAL_STORE_REDIS(M) FENDAL_STORE_WAITS(M, WaitsOn::kRedis)
#define FENDAL_STORE_METRICS_STORE(M) FENDAL_STORE_WAITS(M, WaitsOn::kMetricsStore)
#define FENDAL_STORE_STORELESS(M) FENDAL_STORE_WAITS(M, WaitsOn::kNothing)
    FENDAL_STORE_REDIS_METHODS(FENDAL_STORE_REDIS)
    FENDAL_STORE_METRICS_STORE_METHODS(FENDAL_STORE_METRICS_STORE)
    FENDAL_STORE_STORELESS_METHODS(FENDAL_STORE_STORELESS)
#undef FENDAL_STORE_WAITS
#undef FENDAL_STORE_REDIS
#undef FENDAL_STORE_METRICS_STORE
#undef FENDAL_STORE_STORELESS
    return t;
  }();
  return table;
}

}  // namespace

WaitsOn WaitsOnOf(std::string_view path) {
  const auto& table = NotMongo();
  auto it = table.find(path);
  return it == table.end() ? WaitsOn::kMongo : it->second;
}

}  // namespace fendal::service
