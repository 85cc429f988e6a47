#pragma once
// The asynchronous run time: one io_context run by a pool of worker threads,
// and a thread pool for blocking work (serial ports, name resolution).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace runtime {

namespace asio = boost::asio;

// The shared io_context (created on first use, not yet running).
asio::io_context& io();
// The pool for blocking jobs (created on first use).
asio::thread_pool& blocking_pool();

// Starts the worker threads that run io(); idempotent. Zero means one per core.
void start(unsigned threads = 0);
// Stops io() and joins its workers (tests).
void stop();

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

// Runs a blocking function on the blocking pool and resumes the caller with its result.
// An exception thrown by the function is rethrown in the caller.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::bind_executor(ex, asio::use_awaitable));
}

}  // namespace runtime
