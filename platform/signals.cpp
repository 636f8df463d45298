#include "platform/signals.h"

#include <signal.h>

#include <initializer_list>

namespace platform {

namespace {

// The signal only interrupts what the run was doing; the run goes on.
void let_pass(int) {}

}  // namespace

int let_hangup_and_closed_pipe_pass() {
    for (int sig : {SIGHUP, SIGPIPE}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0) return -1;
        if (now.sa_handler == SIG_IGN) continue;
        struct sigaction catching = {};
        catching.sa_handler = let_pass;
        sigemptyset(&catching.sa_mask);
        // Reads of a pipe or a device and waits for a lock go on where the
        // signal found them.
        catching.sa_flags = SA_RESTART;
        if (sigaction(sig, &catching, nullptr) != 0) return -1;
    }
    return 0;
}

int hold_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return -1;
    // Ignored rather than caught: a caught signal falls back to its default
    // in the children, and the erase tool that a dropped terminal killed
    // would leave its partition half erased.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0) return -1;
    return 0;
}

bool stop_signal_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

}  // namespace platform
