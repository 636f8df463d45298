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
    int signal = 0;  // the signal that ended it, when one did
};

ProgramRun run_program(const std::string &board_dir, const std::vector<std::string> &args);
// The same, started beside the test: the child runs while the test goes on,
// and finish_program waits for it and collects its output.
// With output_to_pipe its standard output goes to a pipe whose reading end
// the test holds (out_pipe; finish_program closes it), so that a test can
// close it under the running program.
struct StartedProgram {
    int pid = -1;
    int out_pipe = -1;
    std::string out_path, err_path;
};
StartedProgram start_program(const std::string &board_dir, const std::vector<std::string> &args,
                             const std::string &tag, bool output_to_pipe = false);
ProgramRun finish_program(const StartedProgram &started);
// Waits until the program stops itself at its pause (board.conf PAUSE_AT)
// and returns true; false when it ended before it, with its run in *ended
// (the program is then collected: finish_program is not called for it).
bool wait_for_pause(const StartedProgram &started, ProgramRun *ended);
// The same with standard output and standard error through one pipe (the
// estimate left out).
std::string run_program_piped(const std::string &board_dir, const std::vector<std::string> &args);

// Parses `json` (which must be exactly one line) with python3 and prints
// the Python expression `expr` over it as d; "PARSE ERROR ..." when it is
// not JSON.
std::string json_query(const std::string &json, const std::string &expr);
