#pragma once
// Running work on the shell's main thread: GTK is used from that thread only.
#include <glib.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace shell::gtk {

class MainThread {
 public:
  // Marks the calling thread as the main thread.
  void claim() { id_ = std::this_thread::get_id(); }
  bool is_current() const { return std::this_thread::get_id() == id_; }
  // Once the event loop has ended, work from other threads is refused.
  void mark_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }

  // Runs f on the main thread and waits for its result; nothing (and f is not
  // run) when called from another thread after the event loop has ended.
  template <class F>
  auto call(F f) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "main-thread calls hand back a value");
    if (is_current()) return f();
    if (ended()) return std::nullopt;
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Queues f for the main thread without waiting.
  void post(std::function<void()> f) {
    auto* job = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  std::thread::id id_;
  std::atomic<bool> ended_{false};
};

// The one main thread of the process's shell.
MainThread& main_thread();

// The text of a GError, freeing it.
std::string take_error(GError* error);

}  // namespace shell::gtk
