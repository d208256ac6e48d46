// Worker pool hand-off: no job is lost whether workers are busy or asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socketio/worker_pool.h"

namespace sio {
namespace {

using namespace std::chrono_literals;

class FnJob final : public Job {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Counts runs; waits with a bound so a lost job fails the test instead of hanging it.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;

  std::shared_ptr<Job> job() {
    return std::make_shared<FnJob>([this] {
      std::lock_guard lock(mutex);
      ++runs;
      changed.notify_all();
    });
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return runs >= n; });
  }
};

// Posts at gaps short and long: a post may find the workers running, about to sleep or asleep,
// and each must be picked up.
TEST(WorkerPool, EveryPostRunsWhateverStateTheWorkersAreIn) {
  const std::chrono::microseconds gaps[] = {0us, 5us, 25us, 40us, 200us, 3000us};
  for (unsigned threads : {1u, 2u, 4u}) {
    WorkerPool pool(threads);
    Counter counter;
    int posted = 0;
    for (int round = 0; round < 20; ++round)
      for (auto gap : gaps) {
        std::this_thread::sleep_for(gap);
        ASSERT_TRUE(pool.post(counter.job()));
        ASSERT_TRUE(counter.wait_for(++posted)) << threads << " threads, gap " << gap.count();
      }
  }
}

TEST(WorkerPool, ConcurrentPostersLoseNothing) {
  WorkerPool pool(2);
  Counter counter;
  constexpr int posters = 4, per_poster = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        pool.post(counter.job());
        if ((i + p) % 97 == 0) std::this_thread::sleep_for(100us);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(counter.wait_for(posters * per_poster));
}

// Two jobs that each wait for the other finish only if they run on two workers at once: a
// burst must not queue behind one worker while another sleeps.
TEST(WorkerPool, BurstIsSpreadOverIdleWorkers) {
  WorkerPool pool(2);
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(round % 2 ? 2ms : 0ms);  // asleep, or just finishing
    // Shared with the jobs, which may still be unlocking when this round ends.
    struct Meeting {
      std::mutex mutex;
      std::condition_variable changed;
      int arrived = 0;
      std::atomic<int> met{0};
    };
    auto m = std::make_shared<Meeting>();
    auto meet = [m] {
      std::unique_lock lock(m->mutex);
      ++m->arrived;
      m->changed.notify_all();
      if (m->changed.wait_for(lock, 5s, [&] { return m->arrived == 2; })) ++m->met;
    };
    pool.post(std::make_shared<FnJob>(meet));
    pool.post(std::make_shared<FnJob>(meet));
    // Both ran concurrently, so both saw the other arrive.
    for (int i = 0; i < 10000 && m->met < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m->met.load(), 2) << "round " << round;
  }
}

TEST(WorkerPool, StopRunsWhatIsQueuedThenRefuses) {
  Counter counter;
  WorkerPool pool(1);
  std::mutex gate;
  std::unique_lock hold(gate);
  pool.post(std::make_shared<FnJob>([&] { std::lock_guard wait(gate); }));
  for (int i = 0; i < 5; ++i) pool.post(counter.job());
  hold.unlock();
  pool.stop();
  EXPECT_EQ(counter.runs, 5);
  EXPECT_FALSE(pool.post(counter.job()));
}

}  // namespace
}  // namespace sio
