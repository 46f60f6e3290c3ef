#pragma once
// What the metrics-store and metrics-stream tests share: the test servers'
// locations, samples imported at backdated times, a log capture, a small HTTP
// listener that answers as a test tells it, and in-memory fakes of the record
// and metrics contracts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dao/contracts.h"
#include "fendal/store/v1/metric.pb.h"
#include "metricsstore/store_url.h"
#include "metricsstore/victoria_metrics_dao.h"
#include "service/metrics/stream_loop.h"
#include "service/stream_call.h"
#include "support/fake_records.h"
#include "support/log_capture.h"

namespace fendal::metricstest {

namespace pb = ::fendal::store::v1;
using Clock = std::chrono::steady_clock;

// The parsed location in the environment variable, or nullopt (the test then
// skips).
std::optional<metricsstore::StoreURL> ServerURL(const char* env);
#define FENDAL_NEED_SERVER(var, env)                      \
  auto var##_opt = ::fendal::metricstest::ServerURL(env); \
  if (!var##_opt) GTEST_SKIP() << env << " is not set";   \
  const ::fendal::metricsstore::StoreURL& var = *var##_opt

// Prometheus text lines for one series: the value at every 2 s from 90 s to
// 32 s ago, so that the window of the streams' queries (the thirty seconds
// that end thirty seconds ago, which the store hides as still incomplete)
// holds it wherever the store places its points.
std::string Backdated(const std::string& series, double value);
// Posts Prometheus text to the store's import path and makes it searchable.
void Import(const metricsstore::StoreURL& url, const std::string& text);

// A stand-in for the conversion layer's Prometheus text, for these tests
// only: counter, gauge and untyped families as "name{labels} value [ms]".
Result<std::string> TestMetricText(const std::vector<const pb::MetricFamily*>& families);

using fendal::testing::LogCapture;

// A loopback HTTP/1.1 listener that records each request and answers with
// the response a test sets (status line, headers and body), or never answers.
class HttpListener {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string raw_head;
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };
  HttpListener();
  ~HttpListener();
  int Port() const { return port_; }
  std::string URL(const std::string& scheme, const std::string& userinfo = "") const;
  void Answer(std::string status_line, std::string body = "", std::string content_type = "application/json");
  void Silent() { silent_ = true; }
  // Each answer waits this long first.
  void Delay(std::chrono::milliseconds delay) { delay_ = delay; }
  std::vector<Request> Requests();
  // Connections the client closed while the listener held them unanswered.
  int ClosedUnanswered() const { return closed_unanswered_.load(); }
  // Connections made to the listener, and of those the ones still open.
  int Connections() const { return connections_.load(); }
  int OpenConnections() const { return open_.load(); }

 private:
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::string response_;
  std::atomic<bool> silent_{false};
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_unanswered_{0};
  std::atomic<int> connections_{0}, open_{0};
};

// A metrics store that answers each range query from a script: the first
// rule whose text occurs in the query gives the answer (an empty matrix when
// none does), after the rule's delay. Every query is recorded.
class ScriptedMetricsDAO : public dao::MetricsDAO {
 public:
  struct Rule {
    std::string match;
    Result<dao::QueryValue> answer = dao::QueryValue(dao::Matrix{});
    std::chrono::milliseconds delay{0};
  };
  struct Call {
    std::string query, start, end, step, label_name, label_value;
    Clock::time_point at;  // when the query started
  };
  void Add(std::string match, Result<dao::QueryValue> answer, std::chrono::milliseconds delay = {});
  std::vector<Call> Calls();
  // The delay of the query numbered `n` (from 0), on top of its rule's; the
  // wait ends with the context.
  std::function<std::chrono::milliseconds(size_t n)> delay_of;
  // The failure of the query numbered `n`, when it gives one (before any rule).
  std::function<Error(size_t n)> error_of;

  Error Create(const Context&, const std::optional<std::string>&, const pb::MetricFamily&) override {
    return dao::ErrUnsupportedOperation;
  }
  Error CreateMultiple(const Context&, const std::optional<std::string>&,
                       const std::vector<const pb::MetricFamily*>& families) override;
  Result<std::vector<std::string>> LabelNames(const Context&, const std::optional<std::string>&,
                                              const std::vector<std::string>&, const std::string&,
                                              const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<std::vector<std::string>> LabelValues(const Context&, const std::optional<std::string>&, const std::string&,
                                               const std::vector<std::string>&, const std::string&,
                                               const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<dao::QueryValue> Query(const Context&, const std::optional<std::string>&, const std::string&,
                                const std::string&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<dao::QueryValue> QueryRange(const Context& ctx, const std::optional<std::string>& bucket,
                                     const std::string& query, const std::string& start_time, const std::string& end_time,
                                     const std::string& step, const std::string& label_name,
                                     const std::string& label_value) override;
  Result<std::vector<dao::LabelSet>> Series(const Context&, const std::optional<std::string>&,
                                            const std::vector<std::string>&, const std::string&,
                                            const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  std::vector<size_t> created;  // family counts of CreateMultiple calls

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

// A matrix of series, each a label set and its values (times 1 s apart).
dao::QueryValue MatrixOf(std::vector<std::pair<dao::LabelSet, std::vector<double>>> series);

// The call of a stream as a test holds it: it collects the replies with the
// time each was sent, fails the send numbered `fail_at` (from 1) when set, and
// keeps the status the stream finished with. Its context is the one given;
// cancelling that tells the stream its call ended.
template <class Reply>
class RecordingCall : public service::StreamCall {
 public:
  explicit RecordingCall(Context ctx = Context::Background())
      : ctx_(std::move(ctx)), hook_(ctx_, [this] { Cancelled(); }) {}

  const Context& ctx() const override { return ctx_; }
  std::optional<std::string_view> Metadata(std::string_view) const override { return std::nullopt; }
  Error Send(const google::protobuf::MessageLite& msg) override {
    std::lock_guard lock(mu_);
    if (fail_at && static_cast<int>(replies_.size()) + 1 == fail_at) return ErrCanceled;
    replies_.push_back(static_cast<const Reply&>(msg));
    times_.push_back(Clock::now());
    cv_.notify_all();
    return {};
  }
  bool Full() const override { return false; }
  void WhenRoom(std::function<void()> room) override { room(); }
  void OnCancel(std::function<void()> ended) override {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (!cancelled_) {
        on_cancel_ = std::move(ended);
        return;
      }
    }
    ended();
  }
  Error Read(google::protobuf::MessageLite*) override { return ErrEOF; }
  void Finish(::grpc::Status status) override {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    ended_at_ = Clock::now();
    status_ = status.ok() ? Error() : Error::Status(status.error_code(), status.error_message());
    dropped = std::move(on_cancel_);
    cv_.notify_all();
  }

  // The status the stream finished with (empty for OK), once it did within
  // `limit`.
  std::optional<Error> WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return finished_; })) return std::nullopt;
    return status_;
  }
  Clock::time_point EndedAt() {
    std::lock_guard lock(mu_);
    return ended_at_;
  }
  // Waits until `n` replies were sent (at most `limit`).
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }
  // Copies, safe while the stream still runs.
  std::vector<Reply> Replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  int fail_at = 0;

 private:
  void Cancelled() {
    std::function<void()> ended;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      ended = std::move(on_cancel_);
    }
    if (ended) ended();
  }

  const Context ctx_;
  std::vector<Reply> replies_;
  std::vector<Clock::time_point> times_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> on_cancel_;
  bool cancelled_ = false;
  bool finished_ = false;
  Error status_;
  Clock::time_point ended_at_;
  fendal::OnCancel<std::function<void()>> hook_;  // last: it goes first
};

// Runs a stream to its end on a new call over `ctx`, and gives its status;
// the call is left in `*out` when given.
template <class Reply, class Start>
Error RunToEnd(const Context& ctx, Start start, std::shared_ptr<RecordingCall<Reply>>* out = nullptr) {
  auto call = std::make_shared<RecordingCall<Reply>>(ctx);
  start(call);
  auto status = call->WaitEnd(std::chrono::seconds(60));
  EXPECT_TRUE(status) << "the stream did not end";
  if (out) *out = call;
  return status.value_or(Error::New("the stream did not end"));
}

// One cycle of a loader, waited for.
template <class Loader, class Reply>
Result<Reply> Loaded(Loader& loader,
                     void (Loader::*load)(const Context&, const std::string&, service::metrics::CycleDone<Reply>),
                     const Context& ctx, const std::string& id) {
  std::promise<Result<Reply>> got;
  (loader.*load)(ctx, id, [&got](Result<Reply> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

}  // namespace fendal::metricstest
