// quillamore-helper: the local companion of the Quillamore web app. It lives in
// the desktop's tray; the shell's event loop owns the main thread.
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "logger.hpp"
#include "platform/runtime.hpp"
#include "platform/std_streams.hpp"
#include "shell/app_config.hpp"
#include "shell/commands.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Every game, page and headset connection takes a file handle: the usual
// soft limit of 1,024 is raised to the hard limit that the system allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit still stops at the kernel's own ceiling.
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long most = 0;
    if (std::fscanf(f, "%lu", &most) == 1 && most > 0) {
      limit.rlim_cur = most;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::fclose(f);
  }
}

// Returns the exit status instead of exiting, so main can return it and its locals are still
// destroyed.
int fail(const std::string& error) {
  std::fprintf(stderr, "error while running Quillamore Helper: %s\n", error.c_str());
  std::fflush(stderr);
  return 101;
}

// Builds the build-time configuration on a thread of its own with an 8 MiB
// stack and waits for it.
shell::Result<shell::AppConfig> build_config_on_thread() {
  // Lives on the waiting caller's stack; the join below keeps it valid for as long as the thread
  // uses it.
  struct Job {
    shell::Result<shell::AppConfig> result;
    std::exception_ptr error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->result = shell::build_app_config();
        } catch (...) {
          // An exception that left the thread function would end the process, so it is carried
          // across and thrown again in the caller.
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code rather than setting errno. No thread exists in this
  // case, so there is nothing to join.
  if (rc != 0) return shell::Result<shell::AppConfig>::failure(std::string("failed to spawn thread: ") + std::strerror(rc));
  // Only after the join may job be read, since the thread writes it without a lock.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.result);
}

}  // namespace

int main() {
  raise_open_file_limit();
  platform::reserve_standard_streams();
  runtime::set_reporter(&logger::write_line);
  try {
    shell::gtk::Builder builder;
    builder.plugin(shell::gtk::shell_commands_plugin())
        .plugin(shell::gtk::process_plugin())
        .plugin(shell::gtk::opener_plugin())
        .setup([](const shell::AppHandle& app) { return setup(app, default_startup_tasks()); })
        .invoke_handler(handle_command);

    auto config = build_config_on_thread();
    if (!config) return fail(config.error);

    auto app = builder.build(std::move(*config.value));
    if (!app) return fail(app.error);

    auto code = (*app.value)->run();
    if (!code) return fail(code.error);
    std::fflush(stdout);
    return *code.value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
