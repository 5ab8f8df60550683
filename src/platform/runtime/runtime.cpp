/*
 * Queues functions and coroutines on the worker pool and sends what escapes them to one reporting
 * function, so a failing task costs a line on standard error. Shutdown, also run by the
 * destructor, ends both pools together.
 */
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

namespace kelmo::platform::runtime {
namespace {

std::size_t worker_count(const Options& options) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor then gives two
  // workers.
  if (options.workers != 0) return options.workers;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(Options options)
    : workers_(worker_count(options)), blocking_(std::max(1u, options.blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Both pools are told to stop before either is joined, so neither starts queued work while the
  // other is waited for.
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

void Runtime::report(std::exception_ptr error) {
  // co_spawn also calls this when a task ends normally, with a null pointer.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kelmo] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[kelmo] task failed\n");
  }
}

void Runtime::spawn(std::function<void()> fn) {
  asio::post(workers_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report(std::current_exception());
    }
  });
}

void Runtime::spawn(Task<void> task) { asio::co_spawn(workers_, std::move(task), &Runtime::report); }

Task<void> Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Runtime& shared() {
  // Intentionally leaked, see the header.
  static Runtime* const runtime = std::make_unique<Runtime>().release();
  return *runtime;
}

}  // namespace kelmo::platform::runtime
