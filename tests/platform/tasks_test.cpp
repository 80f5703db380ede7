#include "tarn/platform/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "eventually.hpp"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// Blocking tasks that wait for the test to open a gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::function<void()> task() {
    return [this] {
      ++entered;
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return open; });
      ++left;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(TaskPool, StartsWorkersAsTasksWaitUpToItsCeilingAndRetiresThemWhenIdle) {
  Gate gate;
  TaskPool pool(4, 200ms);
  EXPECT_EQ(pool.workers(), 0u) << "no thread before there is work";
  for (int i = 0; i < 6; ++i) pool.spawn(gate.task());
  // Four run at once, the other two wait their turn.
  ASSERT_TRUE(eventually([&] { return gate.entered == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.entered, 4);
  EXPECT_EQ(pool.workers(), 4u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return gate.left == 6; }));
  // Without work the workers end.
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  // And come back for new work.
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskPool, ATaskSpawnedWhileOthersBlockGetsAWorkerOfItsOwn) {
  Gate gate;
  TaskPool pool(8, 10s);
  // One at a time, each spawned while the earlier ones block: none waits behind another.
  for (int i = 1; i <= 8; ++i) {
    pool.spawn(gate.task());
    ASSERT_TRUE(eventually([&] { return gate.entered == i; })) << "task " << i << " never started";
  }
  gate.release();
}

TEST(TaskPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1, 10s);
    for (int i = 0; i < 20; ++i)
      pool.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
  }
  EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace tarn::platform
