#pragma once
// The shared asynchronous runtime: a pool of worker threads that runs tasks (plain functions or
// C++20 coroutines), a separate pool for blocking work that a task awaits, timers and channels.
// Built on standalone Asio; tasks are `Task<T>` (asio::awaitable<T>) coroutines.
//
//   runtime.spawn([&runtime]() -> Task<> {
//     auto sources = co_await runtime.run_blocking([] { return list_sources(); });
//     co_await runtime.sleep_for(std::chrono::seconds(8));
//   });
//
// Name a callable that owns anything before handing it to run_blocking (`auto job = [s] {...};
// co_await run_blocking(std::move(job));`): GCC 12 destroys a lambda, or any other aggregate,
// made inside a co_await expression twice.
//
// Hand spawn() the lambda, not its call: a coroutine lambda reaches its captures through the
// closure object, and spawn() keeps that alive until the task ends. A coroutine made elsewhere
// (`spawn(f(args))`) must take what it needs as parameters, which live in its own frame.
//
// The process has one, `shared()`; tests construct their own.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelmo::platform::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

// A queue between tasks and threads, safe to use from any thread:
//   co_await channel.async_send(asio::error_code{}, value, asio::use_awaitable);
//   T value = co_await channel.async_receive(asio::use_awaitable);
// Closing it (`close()`) ends waiting receivers with asio::experimental::error::channel_closed;
// `async_receive(asio::experimental::as_tuple(asio::use_awaitable))` gives that as a value.
// Closing drops values still buffered: send an end marker when the receiver must see them all.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

struct Options {
  unsigned workers = 0;            // 0: one per processor, at least two
  unsigned blocking_threads = 16;  // capture listing, waits for other threads, file work
};

class Runtime {
 public:
  using Executor = asio::thread_pool::executor_type;

  explicit Runtime(Options options = {});
  // Stops both pools: work not yet started is dropped (its coroutine frames destroyed), work that
  // is running is waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Any thread.
  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // Any thread: runs the function on a worker, later. An exception it throws is written to standard
  // error and goes no further.
  void spawn(std::function<void()> fn);
  // Any thread: starts the coroutine on the workers. An exception that escapes it is written to
  // standard error and goes no further.
  void spawn(Task<void> task);
  // Any thread: calls `make_task` on a worker and runs the coroutine it returns, keeping the
  // callable (and so a lambda's captures) alive until the coroutine ends.
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&>, Task<void>>
  void spawn(F make_task) { spawn(hold_and_run(std::move(make_task))); }

  // From a task of this runtime: runs `fn` on the blocking pool and resumes the task on a worker
  // with its result (or its exception).
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F fn);

  // From a task of this runtime: resumes it after the duration.
  Task<void> sleep_for(std::chrono::steady_clock::duration duration);

  // Any thread: a timer or channel bound to the workers.
  asio::steady_timer make_timer() { return asio::steady_timer(executor()); }
  template <class T>
  Channel<T> make_channel(std::size_t capacity = 0) {
    return Channel<T>(executor(), capacity);
  }

  // Any thread but a thread of this runtime: what the destructor does, at once. Idempotent.
  void shutdown();

 private:
  static void report(std::exception_ptr error);
  template <class F>
  static Task<void> hold_and_run(F make_task) {
    co_await make_task();
  }

  asio::thread_pool workers_;
  // Declared after the workers: destroyed first, while the workers' queue (to which finished
  // blocking work hands its result) still exists.
  asio::thread_pool blocking_;
};

// The process-wide runtime, created on first use with the default options and never destroyed:
// leaving the process must not wait for blocking work still in flight. Any thread.
Runtime& shared();

template <class F>
Task<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::nullopt_t, std::optional<R>>;
  auto initiate = [this, fn = std::move(fn)](auto handler) mutable {
    asio::post(blocking_, [fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Result result{std::nullopt};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Back to the awaiting task's executor: a worker.
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  [[maybe_unused]] auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
          std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace kelmo::platform::runtime
