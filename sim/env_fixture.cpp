/*
 * Encodes and decodes 64 KiB boot environment blocks: the encoder writes "name=value" entries one
 * after another, each ended by a zero byte, from offset 4, puts the save counter in the last byte,
 * and stores the CRC-32 of everything after the first four bytes there, little-endian. The decoder
 * checks that CRC, reads the counter and splits entries until an empty one. boot_loader_env
 * decodes the first two blocks of the board's flash file 1 and picks one of them.
 */
#include "sim/env_fixture.h"

#include <cstdio>
#include <cstring>

#include "sim/board.h"

namespace sim {

uint32_t fixture_crc32(const uint8_t *data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // Bit-reflected CRC-32: `0u - (crc & 1u)` is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied only on a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::vector<uint8_t> encode_env_block(const EnvVars &vars, uint8_t counter) {
    std::vector<uint8_t> block(kEnvBlockSize, 0);
    size_t pos = 4;
    for (const auto &v : vars) {
        std::string entry = v.first + "=" + v.second;
        memcpy(&block[pos], entry.data(), entry.size());
        // The extra byte skips the zero that ends each entry; the zero-filled block supplies it
        // and the empty entry that ends the list.
        pos += entry.size() + 1;
    }
    // The counter is set before the CRC is taken, because the CRC covers the counter byte too.
    block[kEnvBlockSize - 1] = counter;
    uint32_t crc = fixture_crc32(&block[4], kEnvBlockSize - 4);
    for (int i = 0; i < 4; ++i) block[i] = uint8_t(crc >> (8 * i));
    return block;
}

std::string DecodedEnv::get(const std::string &name, bool *found) const {
    for (const auto &v : vars)
        if (v.first == name) {
            if (found) *found = true;
            return v.second;
        }
    if (found) *found = false;
    return "";
}

DecodedEnv decode_env_block(const uint8_t *block, size_t size) {
    DecodedEnv out;
    // A short buffer yields the default result: crc_ok false, no entries.
    if (size < kEnvBlockSize) return out;
    uint32_t stored = uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 |
                      uint32_t(block[3]) << 24;
    out.crc_ok = stored == fixture_crc32(block + 4, kEnvBlockSize - 4);
    out.counter = block[kEnvBlockSize - 1];
    size_t pos = 4;
    const size_t end = kEnvBlockSize - 1;  // the save counter is never text
    while (pos < end && block[pos] != 0) {
        const void *nul = memchr(block + pos, 0, end - pos);
        // An entry running into the counter byte without a zero ends decoding there: it is dropped
        // and terminated stays false.
        if (!nul) return out;
        size_t len = static_cast<const uint8_t *>(nul) - (block + pos);
        std::string entry(reinterpret_cast<const char *>(block + pos), len);
        size_t eq = entry.find('=');
        if (eq == std::string::npos)
            out.vars.emplace_back(entry, "");
        else
            out.vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        pos += len + 1;
    }
    // True only when an empty entry ended the list before the counter byte.
    out.terminated = pos < end;
    return out;
}

DecodedEnv boot_loader_env(const std::string &board_dir, int *chosen) {
    std::vector<uint8_t> part(2 * kEnvBlockSize, 0);
    // A missing or short flash file leaves the unread bytes zero.
    FILE *f = fopen(flash_path(board_dir, 1).c_str(), "rb");
    if (f) {
        size_t got = fread(part.data(), 1, part.size(), f);
        (void)got;
        fclose(f);
    }
    DecodedEnv a = decode_env_block(part.data());
    DecodedEnv b = decode_env_block(part.data() + kEnvBlockSize);
    int pick;
    // Examples: counters 3 and 4 pick b; 255 and 0 pick b as the wrap; 0 and 255 pick a; equal
    // counters pick a.
    if (a.crc_ok && !b.crc_ok)
        pick = 0;
    else if (b.crc_ok && !a.crc_ok)
        pick = 1;
    else if (!a.crc_ok && !b.crc_ok)
        pick = -1;
    else if (a.counter == 255 && b.counter == 0)
        pick = 1;
    else if (b.counter > a.counter && !(b.counter == 255 && a.counter == 0))
        pick = 1;
    else
        pick = 0;
    if (chosen) *chosen = pick;
    // With neither copy valid the result is a default DecodedEnv, crc_ok false and no entries.
    return pick == 1 ? b : pick == 0 ? a : DecodedEnv{};
}

}  // namespace sim
