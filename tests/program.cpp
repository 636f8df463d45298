/*
 * Runs the update program on a simulated recorder as a shell child (boardsim run DIR -- ARGS) and
 * gathers its exit status and output. Output goes to files in the board directory; collect reads
 * and deletes them and cuts boardsim's estimate out of standard error. A StartedProgram carries
 * the pid and file paths from start_program to finish_program or wait_for_pause, and exactly one
 * of those should collect it. json_query checks JSON by running python3.
 */
#include "tests/program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/test_board.h"

namespace {

// Start of boardsim's estimate line: collect cuts err from here to the end, run_program_piped
// removes only this line.
const char kEstimate[] = "boardsim: on the recorder this run's flash operations take about ";

// Shell single-quoting: an embedded quote closes, escapes and reopens, so it's becomes 'it'\''s'.
std::string quote(const std::string &word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string command_line(const std::string &dir, const std::vector<std::string> &args) {
    std::string cmd = std::string(BOARDSIM_PATH) + " run " + quote(dir) + " --";
    for (const auto &a : args) cmd += " " + quote(a);
    return cmd;
}

}  // namespace

namespace {

ProgramRun collect(int raw, const std::string &out, const std::string &err) {
    // A run that did not exit normally gets status -1000, and its terminating signal when one
    // ended it.
    ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000, read_host_file(out), read_host_file(err), "",
                   WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
    size_t estimate = run.err.find(kEstimate);
    if (estimate != std::string::npos) {
        run.estimate = run.err.substr(estimate);
        run.err.erase(estimate);
    }
    // The files are deleted after reading, so the fixed names run_program uses start empty each
    // run.
    remove(out.c_str());
    remove(err.c_str());
    return run;
}

}  // namespace

ProgramRun run_program(const std::string &dir, const std::vector<std::string> &args) {
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    int raw = ::system((command_line(dir, args) + " >" + quote(out) + " 2>" + quote(err) + " </dev/null").c_str());
    return collect(raw, out, err);
}

StartedProgram start_program(const std::string &dir, const std::vector<std::string> &args, const std::string &tag,
                             bool output_to_pipe) {
    StartedProgram started;
    started.out_path = dir + "/.stdout." + tag;
    started.err_path = dir + "/.stderr." + tag;
    // exec makes the shell become boardsim, so the forked pid is the program itself and waitpid
    // can see it stop or end.
    std::string command = "exec " + command_line(dir, args) + " 2>" + quote(started.err_path) + " </dev/null";
    if (!output_to_pipe) command += " >" + quote(started.out_path);
    int fds[2] = {-1, -1};
    if (output_to_pipe && pipe(fds) != 0) abort();
    // Flushes stdio buffers before fork so the child cannot write the parent's pending output a
    // second time.
    fflush(nullptr);
    started.pid = fork();
    if (started.pid == 0) {
        if (output_to_pipe) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit skips the parent's atexit handlers and stdio
        // flushing.
        _exit(127);
    }
    if (output_to_pipe) {
        // The parent closes its write end so that reading out_pipe sees end of file once the child
        // exits.
        close(fds[1]);
        started.out_pipe = fds[0];
    }
    return started;
}

ProgramRun finish_program(const StartedProgram &started) {
    int raw = -1;
    if (started.pid > 0) waitpid(started.pid, &raw, 0);
    if (started.out_pipe >= 0) close(started.out_pipe);
    return collect(raw, started.out_path, started.err_path);
}

bool wait_for_pause(const StartedProgram &started, ProgramRun *ended) {
    int raw = -1;
    // WUNTRACED also reports a stop; only a stop returns true, anything else is treated as the end
    // and collected.
    if (waitpid(started.pid, &raw, WUNTRACED) == started.pid && WIFSTOPPED(raw)) return true;
    if (started.out_pipe >= 0) close(started.out_pipe);
    *ended = collect(raw, started.out_path, started.err_path);
    return false;
}

std::string run_program_piped(const std::string &dir, const std::vector<std::string> &args) {
    FILE *pipe = popen((command_line(dir, args) + " 2>&1 | cat").c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    size_t estimate = text.find(kEstimate);
    // Removes the estimate line up to and including its newline, keeping any text after it.
    if (estimate != std::string::npos) text.erase(estimate, text.find('\n', estimate) + 1 - estimate);
    return text;
}

// Parses `json` (which must be exactly one line) with python3 and prints
// the Python expression `expr` over it as d; "PARSE ERROR ..." when it is
// not JSON.
std::string json_query(const std::string &json, const std::string &expr) {
    char path[] = "/tmp/json_query.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    close(fd);
    write_host_file(path, json);
    const std::string command =
        "python3 -c 'import json,sys\n"
        "text = open(sys.argv[1], encoding=\"utf-8\").read()\n"
        "lines = text.split(\"\\n\")\n"
        "assert len(lines) == 2 and lines[1] == \"\", \"not one line\"\n"
        "d = json.loads(lines[0])\n"
        "print(" + expr + ", end=\"\")' " + path + " 2>&1";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        // Python's exit status is nonzero on the one-line assertion or a JSON error, and its
        // traceback, captured through 2>&1, follows the prefix.
        if (pclose(p) != 0) out = "PARSE ERROR " + out;
    }
    unlink(path);
    return out;
}

