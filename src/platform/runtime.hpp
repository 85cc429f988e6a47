#pragma once
// The asynchronous run time: one io_context run by a pool of worker threads,
// and a thread pool for blocking work (serial ports, name resolution).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace runtime {

namespace asio = boost::asio;

// The shared io_context (created on first use, not yet running).
asio::io_context& io();
// The pool for blocking jobs (created on first use).
asio::thread_pool& blocking_pool();

// The number of workers that start() uses by default. One thread serves every
// connection: a request is read, handled and answered on it without a hand-off
// to another thread, and work that blocks runs on blocking_pool().
inline constexpr unsigned DEFAULT_WORKERS = 1;

// Starts the worker threads that run io(); idempotent. Zero means DEFAULT_WORKERS.
void start(unsigned threads = 0);
// True on a thread that runs io(): such a thread must never wait for other io() work.
bool on_worker();
// Stops io() and joins its workers (tests).
void stop();

// Where the run time reports a line ("[helper] task {} failed: {}"): set at
// start-up by the program (to its log); standard error until then.
using Reporter = void (*)(std::string_view line);
void set_reporter(Reporter reporter);

// Reports an exception that ended a task; the task's name is in the line.
void report_task_failure(const std::string& task, std::exception_ptr error);

// Starts a detached task on the given executor; an exception that escapes it
// ends that task only and is logged.
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e, auto&&...) {
    if (e) report_task_failure(name, e);
  });
}

template <class T>
void spawn(asio::awaitable<T> task, std::string name) {
  spawn(io().get_executor(), std::move(task), std::move(name));
}

namespace detail {

// The value a blocking job hands back: R, or an empty marker for void jobs.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
BlockingValue<std::invoke_result_t<F>> invoke_blocking(F& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
    return {};
  } else {
    return f();
  }
}

}  // namespace detail

namespace detail {

template <class F>
auto blocking_job(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = BlockingValue<R>;
  // use_awaitable rethrows a non-null exception_ptr in the caller.
  std::optional<V> value =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
          [](auto handler, F job) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job), ex]() mutable {
              std::exception_ptr error;
              std::optional<V> value;
              try {
                value.emplace(invoke_blocking(job));
              } catch (...) {
                error = std::current_exception();
              }
              // The job's captures are released here, on the pool, before the caller resumes.
              { [[maybe_unused]] F done = std::move(job); }
              asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
              });
            });
          },
          asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

// Runs a blocking job on the blocking pool and resumes the caller with its
// result on the caller's own executor. An exception thrown by the job is
// rethrown in the caller. The job is moved out of `job` and owned by the pool
// until it has run, so its captures stay valid however the caller is resumed;
// a caller that is cancelled meanwhile resumes once the job has finished.
//
// The job must be a named object: g++ 12 destroys an aggregate or lambda
// temporary that is created inside a co_await expression twice, so
//   auto job = [host] { return resolve(host); };
//   co_await runtime::run_blocking(job);
// is the only form that compiles.
template <class F>
auto run_blocking(F& job) -> asio::awaitable<std::invoke_result_t<F>> {
  return detail::blocking_job<F>(std::move(job));
}
template <class F>
  requires(!std::is_lvalue_reference_v<F>)
void run_blocking(F&&) = delete;

}  // namespace runtime
