#pragma once
// Targets whose readers log: the lines go nowhere, so that long runs neither
// flood the terminal nor grow a log file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

inline void quiet_log() {
  static const bool done = [] {
    ::setenv("XDG_STATE_HOME", "/dev/null/quillamore-fuzz", 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return true;
  }();
  (void)done;
}
