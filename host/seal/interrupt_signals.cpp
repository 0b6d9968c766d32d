/*
 * Notes the first of SIGINT, SIGTERM and SIGHUP in a flag, once catch_interrupt_signals has run;
 * long work polls the flag through interrupt_signal. die_of_signal then ends the process by that
 * signal.
 */
#include "interrupt_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {
volatile sig_atomic_t caught = 0;

void note(int signal) {
    // A later signal never replaces the first.
    if (caught == 0)
        caught = signal;
}

const int handled[] = {SIGINT, SIGTERM, SIGHUP};
} // namespace

void catch_interrupt_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // All three are blocked while the handler runs, so no note is interrupted by another.
    for (int signal : handled)
        (void)sigaddset(&action.sa_mask, signal);
    for (int signal : handled)
        (void)sigaction(signal, &action, nullptr);
}

int interrupt_signal() {
    return caught;
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

void die_of_signal(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal, &action, nullptr);
    // The signal is unblocked so that the raise below takes effect at once, even where it was
    // blocked.
    sigset_t unblock;
    sigemptyset(&unblock);
    (void)sigaddset(&unblock, signal);
    (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    (void)raise(signal);
    _exit(128 + signal);
}
