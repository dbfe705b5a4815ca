// Stopping a program on SIGTERM, SIGINT or SIGHUP without leaving anything
// half done.
//
// After catch_stop_signals, the first of the three signals is only noted:
// stop_signal() tells it from then on, every wait of the retry rule
// (platform/retry.h) and every pause_unless_stopped ends at once, and the
// program finishes what it is doing, starts nothing new and ends itself,
// usually with end_as_killed_by. A second signal of the three ends the
// process at once, killed by that signal (the default action), between two
// system calls: a write in progress completes first.
#pragma once

namespace platform {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP (system calls
// restarted, the three blocked while one is handled). A signal that was
// ignored when the program started (nohup, a shell's background job) stays
// ignored.
void catch_stop_signals();

// The first stop signal that arrived since catch_stop_signals, or 0.
int stop_signal();

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other.
const char* signal_name(int signo);

// Sleeps `ms` milliseconds, or less when a stop signal arrives meanwhile
// (none sleeps when one had arrived before). True when the pause was not
// cut short.
bool pause_unless_stopped(unsigned ms);

// Ends the process as the default action of `signo` ends it (killed by that
// signal: a shell sees 128 + signo, systemd the signal's name). Output
// buffered in stdio is flushed first.
[[noreturn]] void end_as_killed_by(int signo);

// Forgets a noted signal and puts back the dispositions catch_stop_signals
// found: for tests that play several stops in one process.
void release_stop_signals();

}  // namespace platform
