/*
 * Turns the first stop signal into a flag that the program polls, and lets a second one kill the
 * process. The handler sets the flag; stop_signal and pause_unless_stopped read it. The
 * dispositions found at installation are kept so that release_stop_signals can put them back.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "platform/syscalls.h"

namespace platform {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_stop_signal = 0;
bool g_installed = false;
struct sigaction g_saved[std::size(kStopSignals)];

void on_stop_signal(int signo) {
  if (g_stop_signal == 0) {
    g_stop_signal = signo;
    return;
  }
  // The second one: the default action, as soon as this handler returns
  // (the signal is blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  raise(signo);
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signo : kStopSignals) sigaddset(&action.sa_mask, signo);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction old {};
    sigaction(kStopSignals[i], nullptr, &old);
    // Saved on the first call only: a repeated call would find on_stop_signal here and lose the
    // original disposition.
    if (!g_installed) g_saved[i] = old;
    if (old.sa_handler == SIG_IGN) continue;
    sigaction(kStopSignals[i], &action, nullptr);
  }
  g_installed = true;
}

int stop_signal() {
  return g_stop_signal;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  static thread_local char other[24];
  std::snprintf(other, sizeof other, "signal %d", signo);
  return other;
}

bool pause_unless_stopped(unsigned ms) {
  if (g_stop_signal != 0) return false;
  struct timespec left {
    static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
  };
  // A handled signal interrupts nanosleep in spite of SA_RESTART. When it was not a stop signal,
  // the sleep goes on with the remainder that the call wrote into left.
  while (syscalls().nanosleep(&left, &left) != 0 && errno == EINTR) {
    if (g_stop_signal != 0) return false;
  }
  return g_stop_signal == 0;
}

void end_as_killed_by(int signo) {
  std::fflush(nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  // If the signal stayed blocked, raise would leave it pending and the process would reach _Exit
  // instead.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  // A signal whose default action does not end the process.
  std::_Exit(128 + signo);
}

void release_stop_signals() {
  // Before any installation g_saved holds zeros, and restoring those would set the default action
  // in place of the current disposition.
  if (g_installed) {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      sigaction(kStopSignals[i], &g_saved[i], nullptr);
    }
  }
  g_installed = false;
  g_stop_signal = 0;
}

}  // namespace platform
