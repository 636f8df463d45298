// The signals of a run that has begun changing flash. Only the update
// program calls these; the library's functions never touch the signal
// dispositions or the signal mask of the process that links it.
#pragma once

namespace platform {

// From here to the end of the process: SIGINT and SIGTERM are blocked, so
// they stay pending until the program asks for them, and the children it
// starts inherit the mask (a shell command is not killed by the terminal's
// Ctrl-C either); SIGHUP and SIGPIPE are ignored, here and in the children,
// so a dropped terminal or a closed pipe only loses output (writes fail
// with EPIPE). Calling it again changes nothing. 0, or -1 and errno.
int hold_stop_signals();
// Whether SIGINT or SIGTERM has arrived and waits, blocked.
bool stop_signal_pending();

}  // namespace platform
