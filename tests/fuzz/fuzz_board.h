// The simulated recorder a fuzz target runs on: factory-fresh, in a new
// directory under /tmp, installed as the process's operating system for
// the whole run.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"

namespace fuzz {

// Makes the board (`name` starts its directory's name) and installs it;
// the board, which lives as long as the process. Ends the fuzzer when the
// board cannot be made: nothing the target finds would mean anything.
inline sim::SimOs &start_board(const char *name) {
    static std::unique_ptr<sim::SimOs> board;
    std::string dir = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(&dir[0])) abort();
    std::string error;
    if (!sim::init_board(dir, sim::InitOptions{}, &error)) abort();
    board = std::make_unique<sim::SimOs>(dir);
    platform::set_os(board.get());
    return *board;
}

}  // namespace fuzz
