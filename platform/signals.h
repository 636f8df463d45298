// The signals of a run that has begun changing flash. Only the update
// program calls these; the library's functions never touch the signal
// dispositions or the signal mask of the process that links it.
#pragma once

namespace platform {

// From the start of a run that may change the recorder to its first change:
// SIGHUP and SIGPIPE do not end it. A dropped terminal or a reader that went
// away (update -u | head -n 1) is nobody asking the run to stop: the run
// goes on, its writes to the closed output fail with EPIPE, and its result
// log says what it did. They are caught by a handler that does nothing
// rather than ignored, since a caught signal returns to its default in the
// children the run starts, so a command whose reader is gone (the model
// query) still ends. A signal already ignored when the program started
// (nohup) stays ignored. 0, or -1 and errno.
int let_hangup_and_closed_pipe_pass();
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
