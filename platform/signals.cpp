#include "platform/signals.h"

#include <signal.h>

namespace platform {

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
