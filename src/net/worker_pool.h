#pragma once
// A fixed set of threads with a bounded queue, for request handlers that may
// block. Submit refuses work once the queue is full or the pool has stopped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fendal::net {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_limit);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the job cannot be queued; the caller answers for it then.
  bool Submit(std::function<void()> job);
  // Runs what is queued, then joins the threads.
  void Stop();

 private:
  void Run();

  const size_t queue_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fendal::net
