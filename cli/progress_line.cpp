// The installation's progress on a terminal: one status line per partition
// on standard error, rewritten in place while the payload is written and
// finished with a newline when it is done. Drawn only when standard error
// is a terminal, so logs and pipes get exactly what they always got.
#include <cstdio>

#include "cli/cli.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"

namespace {

struct TerminalLine {
    bool open = false;   // a status line is on the screen without its newline
    time_t started = 0;  // when the partition's erase began
};

void print_megabytes(uint64_t bytes) { fprintf(stderr, "%.1f MB", double(bytes) / (1024.0 * 1024.0)); }

void draw(const upfw_progress *p, void *context) {
    TerminalLine &line = *static_cast<TerminalLine *>(context);
    switch (p->phase) {
    case UPFW_PHASE_ERASING:
        if (p->phase_done == 0) line.started = platform::os().time();
        return;
    case UPFW_PHASE_WRITING: {
        const long elapsed = long(platform::os().time() - line.started);
        const unsigned percent = p->phase_total ? unsigned(p->phase_done * 100 / p->phase_total) : 100u;
        fflush(stdout);  // the partition's header lines come first
        fprintf(stderr, "\r%s  %3u%%  ", p->partition, percent);
        print_megabytes(p->phase_done);
        fputs(" of ", stderr);
        print_megabytes(p->phase_total);
        fprintf(stderr, "  %ld:%02ld\033[K", elapsed / 60, elapsed % 60);
        line.open = p->phase_done != p->phase_total;
        if (!line.open) fputc('\n', stderr);
        fflush(stderr);
        return;
    }
    case UPFW_PHASE_FAILED:
        if (line.open) fputc('\n', stderr);
        line.open = false;
        return;
    default:
        return;
    }
}

TerminalLine g_line;

// Another message is about to be printed: it gets a line of its own.
void end_open_line() {
    if (!g_line.open) return;
    fputc('\n', stderr);
    fflush(stderr);
    g_line.open = false;
}

}  // namespace

namespace cli {

void show_progress_on_terminal() {
    if (!platform::os().isatty(2)) return;
    upfw_set_progress(draw, &g_line);
    progress::set_line_ender(end_open_line);
}

}  // namespace cli
