// Fixed pool of threads that run queued jobs; a job is an object, so scheduling allocates nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sio {

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once stopped.
  bool post(std::shared_ptr<Job> job);
  // Runs what is queued, then joins; idempotent. From a worker, that worker is left to finish
  // alone.
  void stop();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::mutex join_mutex_;  // a second stop waits for the first
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace sio
