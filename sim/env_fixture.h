// The simulator's own encoder and decoder of boot environment blocks
// (CRC-32 little-endian at 0, text at 4, save counter at 0xFFFF), written
// apart from the product's code so that tests can check the product's
// blocks against an independent reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr size_t kEnvBlockSize = 0x10000;

using EnvVars = std::vector<std::pair<std::string, std::string>>;

uint32_t fixture_crc32(const uint8_t *data, size_t len);

// A whole 64 KiB block; bytes after the list are zero.
std::vector<uint8_t> encode_env_block(const EnvVars &vars, uint8_t counter);

struct DecodedEnv {
    bool crc_ok = false;
    bool terminated = false;
    uint8_t counter = 0;
    EnvVars vars;
    std::string get(const std::string &name, bool *found = nullptr) const;
};

DecodedEnv decode_env_block(const uint8_t *block, size_t size = kEnvBlockSize);

// Reads both copies of the environment partition the way the boot loader
// chooses between them: a valid copy wins over a bad one; of two valid
// copies the newer save counter wins (0 after 255). `chosen` is 0 or 1, or
// -1 when neither copy is valid.
DecodedEnv boot_loader_env(const std::string &board_dir, int *chosen = nullptr);

}  // namespace sim
