#include "tests/program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/test_board.h"

namespace {

const char kEstimate[] = "boardsim: on the recorder this run's flash operations take about ";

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
    ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000, read_host_file(out), read_host_file(err), ""};
    size_t estimate = run.err.find(kEstimate);
    if (estimate != std::string::npos) {
        run.estimate = run.err.substr(estimate);
        run.err.erase(estimate);
    }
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

StartedProgram start_program(const std::string &dir, const std::vector<std::string> &args, const std::string &tag) {
    StartedProgram started;
    started.out_path = dir + "/.stdout." + tag;
    started.err_path = dir + "/.stderr." + tag;
    const std::string command = "exec " + command_line(dir, args) + " >" + quote(started.out_path) + " 2>" +
                                quote(started.err_path) + " </dev/null";
    fflush(nullptr);
    started.pid = fork();
    if (started.pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return started;
}

ProgramRun finish_program(const StartedProgram &started) {
    int raw = -1;
    if (started.pid > 0) waitpid(started.pid, &raw, 0);
    return collect(raw, started.out_path, started.err_path);
}

std::string run_program_piped(const std::string &dir, const std::vector<std::string> &args) {
    FILE *pipe = popen((command_line(dir, args) + " 2>&1 | cat").c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    size_t estimate = text.find(kEstimate);
    if (estimate != std::string::npos) text.erase(estimate, text.find('\n', estimate) + 1 - estimate);
    return text;
}
