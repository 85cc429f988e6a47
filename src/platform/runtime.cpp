/*
 * Keeps one process-wide io_context and its workers behind a mutex, so that start and stop can
 * follow each other repeatedly. Work posted before start waits in the context until a worker runs
 * it. Failures of tasks go through an atomic function pointer, so a thread can report one without
 * taking the mutex.
 */
#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {
namespace {

struct Runtime {
  asio::io_context ctx;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mutex;
};

thread_local bool worker_thread = false;
std::atomic<Reporter> REPORTER{nullptr};

void report(std::string_view line) {
  if (auto reporter = REPORTER.load()) return reporter(line);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Runtime& rt() {
  static Runtime* r = new Runtime();  // lives until the process ends
  return *r;
}

}  // namespace

asio::io_context& io() { return rt().ctx; }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(8);
  return *pool;
}

void start(unsigned threads) {
  auto& r = rt();
  std::lock_guard lock(r.mutex);
  if (!r.workers.empty()) return;
  if (threads == 0) threads = DEFAULT_WORKERS;
  // After stop() the context stays stopped and run() would return at once; this clears that state
  // for a second start.
  r.ctx.restart();
  // Without the guard, run() returns as soon as no work is left and the worker ends.
  r.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(r.ctx.get_executor());
  for (unsigned i = 0; i < threads; ++i)
    r.workers.emplace_back([&r] {
      worker_thread = true;
      r.ctx.run();
    });
}

bool on_worker() { return worker_thread; }

// Must be called from outside the workers, since a thread cannot join itself.
void stop() {
  auto& r = rt();
  std::lock_guard lock(r.mutex);
  r.guard.reset();
  r.ctx.stop();
  for (auto& t : r.workers) t.join();
  r.workers.clear();
}

void set_reporter(Reporter reporter) { REPORTER = reporter; }

void report_task_failure(const std::string& task, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    report("[helper] task " + task + " failed: " + e.what());
  } catch (...) {
    report("[helper] task " + task + " failed");
  }
}

}  // namespace runtime
