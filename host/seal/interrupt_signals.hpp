// SIGINT, SIGTERM and SIGHUP during a long write: noted, so the work can stop at the next chunk
// and undo itself, and then the process dies of the signal as it would have.
#pragma once

// Installs the handlers, without SA_RESTART: a blocked read or write returns EINTR.
void catch_interrupt_signals();

// 0, or the first of the signals that came.
int interrupt_signal();

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signal_name(int signal);

// Restores the default action and raises the signal again; exits 128 + signal should it return.
[[noreturn]] void die_of_signal(int signal);
