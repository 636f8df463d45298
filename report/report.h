// The library's lines for people: every message the library prints goes
// through one reporter. By default it writes each line to standard output
// or standard error, as the update program shows them; the recorder's
// application can take the lines itself (to its own log, a display, a
// socket) by installing its own reporter.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum upfw_report_stream {
    UPFW_REPORT_OUT = 1,  // what the program prints on standard output
    UPFW_REPORT_ERR = 2,  // what it prints on standard error
} upfw_report_stream;

// Receives one piece of text (usually one line, ending in "\n"; sometimes
// the start of a line the next piece ends), whole however long it is.
// `text` is valid only during the call. Called from the thread that runs the
// library's work; it must not call back into this library. It may change
// errno: the library keeps its own across the call.
typedef void (*upfw_report_fn)(upfw_report_stream stream, const char *text, void *context);

// Installs `fn` with its `context`; NULL restores the default (standard
// output and standard error).
void upfw_set_reporter(upfw_report_fn fn, void *context);

#ifdef __cplusplus
}
#endif
