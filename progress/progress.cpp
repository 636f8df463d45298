/*
 * Keeps the progress of one run in file-scope state and turns the update run's calls into
 * upfw_progress reports for the callback set through upfw_set_progress. Each progress function
 * returns at once when no callback is set. checking resets the state when it starts at 0, and
 * run_planned resets it again and sets the run total, so checking comes before planning. For each
 * partition, erasing stores its name; writing reports a start, then each new whole percent, then
 * the end. At the end it adds the payload to run_done_before, so later reports carry the bytes
 * done across partitions.
 */
#include "progress/progress.h"
#include "progress/run_progress.h"

#include <cstdio>

namespace {

upfw_progress_fn g_callback = nullptr;
void *g_context = nullptr;

// reported_percent is the last percent sent for the current partition or check, so reports never
// go backwards. writing tells whether the current partition's start report has been sent.
struct RunState {
    uint64_t run_total = 0;
    uint64_t run_done_before = 0;  // bytes of the partitions already written
    // snprintf cuts a longer name to 31 characters plus the terminator.
    char partition[32] = "";
    uint64_t reported_percent = 0;
    bool writing = false;
};
RunState g_run;

// The report is a local, so the pointer the callback gets is valid only during the call; a null
// partition is sent as "".
void report(upfw_phase phase, const char *partition, uint64_t done, uint64_t total, uint64_t run_done) {
    upfw_progress p;
    p.phase = phase;
    p.partition = partition ? partition : "";
    p.phase_done = done;
    p.phase_total = total;
    p.run_done = run_done;
    p.run_total = g_run.run_total;
    g_callback(&p, g_context);
}

// Percent of a partition, in whole numbers; an empty payload is whole at once.
uint64_t percent(uint64_t done, uint64_t total) { return total ? done * 100 / total : 100; }

}  // namespace

extern "C" void upfw_set_progress(upfw_progress_fn callback, void *context) {
    g_callback = callback;
    g_context = context;
}

namespace progress {

bool listening() { return g_callback != nullptr; }

namespace {
void (*g_end_line)() = nullptr;
}

void message_follows() {
    if (g_end_line) g_end_line();
}

void set_line_ender(void (*end_line)()) { g_end_line = end_line; }

void checking(uint64_t done, uint64_t total) {
    if (!g_callback) return;
    if (done == 0) g_run = RunState{};
    const uint64_t now = percent(done, total);
    // Only the first call, the last call and each change of whole percent are reported: with a
    // total of 2048, done 512 gives 25.
    if (done != 0 && done != total && now == g_run.reported_percent) return;
    g_run.reported_percent = now;
    report(UPFW_PHASE_CHECKING, "", done, total, 0);
}

void run_planned(uint64_t total) {
    if (!g_callback) return;
    g_run = RunState{};
    g_run.run_total = total;
}

void erasing(const char *partition, uint64_t size) {
    if (!g_callback) return;
    snprintf(g_run.partition, sizeof g_run.partition, "%s", partition);
    g_run.reported_percent = 0;
    g_run.writing = false;
    report(UPFW_PHASE_ERASING, g_run.partition, 0, size, g_run.run_done_before);
}

void erased(const char *partition, uint64_t size) {
    if (!g_callback) return;
    report(UPFW_PHASE_ERASING, partition, size, size, g_run.run_done_before);
}

void writing(const char *partition, uint64_t done, uint64_t total) {
    if (!g_callback) return;
    if (!g_run.writing) {
        g_run.writing = true;
        g_run.reported_percent = 0;
        report(UPFW_PHASE_WRITING, partition, 0, total, g_run.run_done_before);
    }
    const uint64_t now = percent(done, total);
    const bool whole = done == total;
    // A write that repeats a block can give a lower `done`. With a total of 1000, done 5 is 0% and
    // is skipped; done 10 is 1% and is sent.
    if (!whole && now <= g_run.reported_percent) return;
    g_run.reported_percent = now;
    report(UPFW_PHASE_WRITING, partition, done, total, g_run.run_done_before + done);
    // Clearing `writing` makes the next partition's first call send its own start report.
    if (whole) {
        g_run.run_done_before += total;
        g_run.writing = false;
    }
}

void switching() {
    if (!g_callback) return;
    report(UPFW_PHASE_SWITCHING, "", 0, 0, g_run.run_done_before);
}

void finished(bool success) {
    if (!g_callback) return;
    report(success ? UPFW_PHASE_DONE : UPFW_PHASE_FAILED, "", 0, 0, g_run.run_done_before);
}

}  // namespace progress
