// The simulated recorder a fuzz target runs on: factory-fresh, in a new
// directory under /tmp, installed as the process's operating system for
// the whole run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/env_fixture.h"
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

// The input as the whole file at `path` (a host path); false when it
// cannot be written.
inline bool write_input(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return true;
}

// The input as the text area (and save counter) of both environment copies
// of the board in `dir`, with the CRC made right so that the load takes it.
inline void write_env_copies(const std::string &dir, const uint8_t *data, size_t size) {
    std::vector<uint8_t> block(sim::kEnvBlockSize, 0);
    memcpy(block.data() + 4, data, std::min(size, block.size() - 4));
    const uint32_t crc = sim::fixture_crc32(block.data() + 4, block.size() - 4);
    for (int i = 0; i < 4; ++i) block[i] = uint8_t(crc >> (8 * i));
    FILE *f = fopen(sim::flash_path(dir, 1).c_str(), "r+b");
    if (!f) abort();
    fwrite(block.data(), 1, block.size(), f);
    fwrite(block.data(), 1, block.size(), f);
    fclose(f);
}

}  // namespace fuzz
