// A fresh simulated recorder in a temporary directory for each test,
// installed as the process's Os; helpers to look at its flash and files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/env_fixture.h"
#include "sim/sim_os.h"

class TestBoard {
public:
    explicit TestBoard(const sim::InitOptions &options = {});
    ~TestBoard();
    TestBoard(const TestBoard &) = delete;
    TestBoard &operator=(const TestBoard &) = delete;

    const std::string &dir() const { return dir_; }
    sim::SimOs &os() { return *os_; }

    // A new run on the same board (a reboot): board.conf is read again.
    void reboot();
    // Changes a board.conf key and reboots; an empty value removes it.
    void set_conf(const std::string &key, const std::string &value);

    std::vector<uint8_t> flash(int index) const;
    void write_flash(int index, const std::vector<uint8_t> &bytes, size_t offset = 0);
    // The environment as the boot loader would choose it.
    sim::DecodedEnv boot_env(int *chosen = nullptr) const { return sim::boot_loader_env(dir_, chosen); }
    // Writes the env partition with the two given copies.
    void write_env_copies(const std::vector<uint8_t> &copy0, const std::vector<uint8_t> &copy1);

    std::string path(const std::string &recorder_path) const { return os_->host_path(recorder_path.c_str()); }
    bool exists(const std::string &recorder_path) const;
    std::string read_file(const std::string &recorder_path) const;
    void write_file(const std::string &recorder_path, const std::string &content) const;
    std::string commands() const;

private:
    std::string dir_;
    std::unique_ptr<sim::SimOs> os_;
};

std::string read_host_file(const std::string &path);
// Flips bits `bit` of one byte of the environment copy at `copy_offset` of
// the env partition: `skip` bytes into the first `text` found there. The
// copy's CRC then fails; what it still holds depends on the byte.
void flip_env_bit(TestBoard &board, uint32_t copy_offset, const std::string &text, size_t skip, uint8_t bit);
// Every file of a board directory with its bytes, but what the simulator
// keeps of its own (the kernel's sysfs and messages, the log of the shell
// commands run) and the captured output of the program's runs; and the
// names of the files two such maps differ in, for a failure message.
std::map<std::string, std::string> board_files(const std::string &dir);
std::string changed_files(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b);
// The blocks the simulated chips remember as marked bad ("mtd6:1", ...).
std::set<std::string> marked_bad_blocks(const TestBoard &board);
void write_host_file(const std::string &path, const std::string &content);
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
// What a call returned and printed on standard output and standard error.
struct Captured {
    int result;
    std::string out, err;
};
template <typename Call>
Captured capture_output(Call call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = call();
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, testing::internal::GetCapturedStderr()};
}
inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// A version word a.b.c.d.
inline uint32_t v(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
