// Runs the update program against a simulated recorder as a child process
// (boardsim run DIR -- ARGS) and collects what it printed and its status.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    int status;  // the low 8 bits the parent sees
    std::string out, err;
};

ProgramRun run_program(const std::string &board_dir, const std::vector<std::string> &args);
// The same with standard output and standard error through one pipe.
std::string run_program_piped(const std::string &board_dir, const std::vector<std::string> &args);
