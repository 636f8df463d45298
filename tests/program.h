// Runs the update program against a simulated recorder as a child process
// (boardsim run DIR -- ARGS) and collects what it printed and its status.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    int status;  // the low 8 bits the parent sees
    std::string out, err;
    // boardsim's own last line on standard error, the flash time estimate
    // (taken out of `err`, which holds the program's own output).
    std::string estimate;
};

ProgramRun run_program(const std::string &board_dir, const std::vector<std::string> &args);
// The same, started beside the test: the child runs while the test goes on,
// and finish_program waits for it and collects its output.
struct StartedProgram {
    int pid = -1;
    std::string out_path, err_path;
};
StartedProgram start_program(const std::string &board_dir, const std::vector<std::string> &args,
                             const std::string &tag);
ProgramRun finish_program(const StartedProgram &started);
// The same with standard output and standard error through one pipe (the
// estimate left out).
std::string run_program_piped(const std::string &board_dir, const std::vector<std::string> &args);
