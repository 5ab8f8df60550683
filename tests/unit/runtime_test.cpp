/*
 * Runs real worker threads and checks where spawned work executes, how it suspends and resumes,
 * and what happens to it on errors and shutdown. Most tests build their own Runtime, spawn
 * functions or coroutines on it, and carry the outcome back to the test thread through a promise
 * that await() reads with a time limit. The tasks mostly capture test locals by reference, so a
 * test must wait for their result before it returns. This include has to stay first, because the
 * allocation test compares the configuration it produces with that of a file that starts with a
 * standard header.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using kelmo::platform::runtime::Options;
using kelmo::platform::runtime::Runtime;
using kelmo::platform::runtime::Task;
using namespace std::chrono_literals;

// Defined in runtime_asio_probe.cpp. It is declared outside the unnamed namespace because inside
// it the name would have internal linkage and would not link to that definition.
bool asio_uses_std_aligned_alloc_after_std_header();

namespace {

// This file includes the runtime first. Asio's inline allocation functions must be configured as
// in every other file, or memory one of them allocates is freed by the other's kind of free.
TEST(Runtime, AsioAllocatesAlikeWhicheverHeaderComesFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  constexpr bool here = true;
#else
  constexpr bool here = false;
#endif
  EXPECT_EQ(here, asio_uses_std_aligned_alloc_after_std_header());
}

// Long enough that only a hang reaches it.
constexpr auto kHang = 10s;

template <class T>
T await(std::future<T>& f) {
  // get() leaves the future without a state, so each future can be awaited just once. It also
  // rethrows an exception stored in the promise.
  EXPECT_EQ(f.wait_for(kHang), std::future_status::ready);
  return f.get();
}

TEST(Runtime, SpawnsFunctionsAndCoroutinesOnWorkers) {
  Runtime rt(Options{2, 2});
  std::promise<bool> fn_done;
  rt.spawn([&] { fn_done.set_value(rt.executor().running_in_this_thread()); });
  // Taking the future after spawn() is fine: if the task has already set the value, the promise's
  // shared state holds it until it is read.
  auto fn_future = fn_done.get_future();
  EXPECT_TRUE(await(fn_future));

  std::promise<bool> task_done;
  rt.spawn([&]() -> Task<> {
    task_done.set_value(rt.executor().running_in_this_thread());
    co_return;
  });
  auto task_future = task_done.get_future();
  EXPECT_TRUE(await(task_future));
}

TEST(Runtime, KeepsACoroutineLambdasCapturesAlive) {
  Runtime rt(Options{2, 1});
  std::promise<std::string> done;
  {
    std::string text = "still here";
    // A coroutine lambda's frame refers to its closure and does not copy the captures. The closure
    // here is a temporary that dies with this statement, so spawn() has to keep one alive until
    // the coroutine ends, or reading text after the sleep would touch freed memory.
    rt.spawn([&rt, &done, text]() -> Task<> {
      co_await rt.sleep_for(20ms);  // long after the closure passed to spawn() went out of scope
      done.set_value(text);
    });
  }
  auto f = done.get_future();
  EXPECT_EQ(await(f), "still here");
}

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndResumesOnAWorker) {
  Runtime rt(Options{2, 2});
  struct Seen {
    // Each flag starts as the opposite of what the test expects, so a step that never ran fails
    // the checks instead of passing by default.
    bool fn_on_blocking = false, fn_on_worker = true, resumed_on_worker = false;
    int value = 0;
  };
  std::promise<Seen> done;
  rt.spawn([&]() -> Task<> {
    Seen seen;
    seen.value = co_await rt.run_blocking([&] {
      seen.fn_on_blocking = rt.blocking_executor().running_in_this_thread();
      seen.fn_on_worker = rt.executor().running_in_this_thread();
      return 42;
    });
    seen.resumed_on_worker = rt.executor().running_in_this_thread();
    done.set_value(seen);
  });
  auto f = done.get_future();
  const Seen seen = await(f);
  EXPECT_TRUE(seen.fn_on_blocking);
  EXPECT_FALSE(seen.fn_on_worker);
  EXPECT_TRUE(seen.resumed_on_worker);
  EXPECT_EQ(seen.value, 42);
}

TEST(Runtime, BlockingWorkDoesNotHoldUpTheWorkers) {
  // One worker: if the blocking wait ran there, the task that ends it could never run.
  Runtime rt(Options{1, 1});
  // The order of the two tasks does not matter: if the count reaches zero first, wait() returns at
  // once.
  std::latch release(1);
  std::promise<void> done;
  rt.spawn([&]() -> Task<> {
    co_await rt.run_blocking([&] { release.wait(); });
    done.set_value();
  });
  rt.spawn([&] { release.count_down(); });
  auto f = done.get_future();
  await(f);
}

TEST(Runtime, BlockingWorkPassesItsExceptionToTheTask) {
  Runtime rt(Options{1, 1});
  std::promise<std::string> done;
  rt.spawn([&]() -> Task<> {
    try {
      // A lambda that only throws would deduce void. The explicit int makes this the case of a
      // call that should have returned a value.
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("no capturer"); });
      // Ends the wait with a readable mismatch if no exception arrives, where the test would
      // otherwise hang.
      done.set_value("no exception");
    } catch (const std::runtime_error& e) {
      done.set_value(e.what());
    }
  });
  auto f = done.get_future();
  EXPECT_EQ(await(f), "no capturer");
}

TEST(Runtime, TimersWaitTheirTimeAndFireInDeadlineOrder) {
  Runtime rt(Options{2, 1});
  std::mutex mutex;
  std::vector<int> order;
  std::latch both(2);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration short_waited{};
  // The longer timer is spawned first, so the order 30, 120 shows that deadlines decide, not the
  // order of spawning.
  for (int ms : {120, 30}) {
    rt.spawn([&, ms]() -> Task<> {
      co_await rt.sleep_for(std::chrono::milliseconds(ms));
      {
        // With two workers both tasks may wake at the same time, so order needs the lock. After
        // both.wait() the test thread reads it without one, since the writes come before the
        // count_down() calls.
        std::lock_guard lock(mutex);
        order.push_back(ms);
        if (ms == 30) short_waited = std::chrono::steady_clock::now() - start;
      }
      both.count_down();
    });
  }
  both.wait();
  EXPECT_EQ(order, (std::vector<int>{30, 120}));
  EXPECT_GE(short_waited, 30ms);
}

TEST(Runtime, ChannelCarriesValuesBetweenTasks) {
  Runtime rt(Options{4, 1});
  auto channel = rt.make_channel<int>(4);
  std::promise<long> sum;
  rt.spawn([&]() -> Task<> {
    long total = 0;
    for (;;) {
      const int value = co_await channel.async_receive(asio::use_awaitable);
      // Zero marks the end of the stream, which is why the sender's values start at 1. The sum is
      // 1000 × 1001 / 2 = 500,500. With room for 4 values, the sender has to suspend whenever the
      // receiver falls behind.
      if (value == 0) break;
      total += value;
    }
    sum.set_value(total);
  });
  rt.spawn([&]() -> Task<> {
    for (int i = 1; i <= 1000; ++i) co_await channel.async_send(asio::error_code{}, i, asio::use_awaitable);
    co_await channel.async_send(asio::error_code{}, 0, asio::use_awaitable);
  });
  auto f = sum.get_future();
  EXPECT_EQ(await(f), 500500);
}

TEST(Runtime, ClosingAChannelEndsAWaitingReceiver) {
  Runtime rt(Options{2, 1});
  auto channel = rt.make_channel<int>();
  std::promise<void> waiting;
  std::promise<asio::error_code> ended;
  rt.spawn([&]() -> Task<> {
    waiting.set_value();
    // as_tuple returns the error as a value. With plain use_awaitable the closed channel would
    // throw inside the task and ended would never be set.
    auto [error, value] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    ended.set_value(error);
  });
  auto w = waiting.get_future();
  await(w);
  std::this_thread::sleep_for(10ms);  // let the receive start waiting
  channel.close();
  auto f = ended.get_future();
  EXPECT_EQ(await(f), asio::experimental::error::channel_closed);
}

TEST(Runtime, AnExceptionInOneTaskLeavesTheOthersRunning) {
  Runtime rt(Options{1, 1});
  rt.spawn([]() -> Task<> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call of the lambda itself instead of coming out of a running task.
    co_return;
  });
  rt.spawn([] { throw std::logic_error("bang"); });
  std::promise<void> after;
  // There is a single worker, so this runs only if that thread survived both exceptions.
  rt.spawn([&] { after.set_value(); });
  auto f = after.get_future();
  await(f);
}

TEST(Runtime, ShutdownDropsWaitingTasksAndReturns) {
  auto rt = std::make_unique<Runtime>(Options{1, 1});
  auto frame_gone = std::make_shared<std::promise<void>>();
  // Lives in the coroutine frame and reports the frame's destruction. It must not be copied: a
  // second destructor would set the same promise again, and the exception from that would end the
  // program.
  struct Sentinel {
    std::shared_ptr<std::promise<void>> gone;
    ~Sentinel() { gone->set_value(); }
  };
  std::promise<void> sleeping;
  // Passes a ready Task instead of a callable. The lambda captures nothing and takes parameters,
  // which are stored in the frame, so no closure has to outlive the call.
  rt->spawn([](Runtime& r, std::shared_ptr<std::promise<void>> gone, std::promise<void>& started) -> Task<> {
    Sentinel sentinel{std::move(gone)};
    started.set_value();
    co_await r.sleep_for(1h);
  }(*rt, frame_gone, sleeping));
  auto s = sleeping.get_future();
  // Waits until the sentinel exists in a started frame, so that the reset below has something to
  // destroy.
  await(s);
  rt.reset();  // returns although the task would sleep for an hour
  auto g = frame_gone->get_future();
  // A wait of zero: the frame must already be gone when the destructor returns, not some time
  // later.
  EXPECT_EQ(g.wait_for(0s), std::future_status::ready);
}

TEST(Runtime, SharedIsOneInstance) {
  EXPECT_EQ(&kelmo::platform::runtime::shared(), &kelmo::platform::runtime::shared());
}

}  // namespace
