// A fixed set of worker threads running submitted tasks in order of arrival.
// The destructor (or Stop) lets the queued tasks finish and joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kms::shell {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping (the task is dropped).
  bool Submit(std::function<void()> task);
  // Runs the queued tasks to the end and joins the threads; idempotent.
  void Stop();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::once_flag stop_once_;
};

}  // namespace kms::shell
