/*
 * Sets up a simulated recorder board in a fresh temporary directory, installs its SimOs as the
 * process-wide Os, and removes the directory on destruction. Its helpers read and patch the
 * board's flash images and files directly on the host. They also snapshot a board directory and
 * compare snapshots, so tests can see what a run changed.
 */
#include "tests/test_board.h"

#include <dirent.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/os.h"

TestBoard::TestBoard(const sim::InitOptions &options) {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so each board gets its own
    // directory.
    char pattern[] = "/tmp/updatetest.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::string error;
    if (!sim::init_board(dir_, options, &error)) throw std::runtime_error(error);
    reboot();
}

// The global Os is cleared before os_ is destroyed, so it never points at a freed SimOs.
TestBoard::~TestBoard() {
    platform::set_os(nullptr);
    os_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (::system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

void TestBoard::reboot() {
    // Cleared first because assigning os_ destroys the previous SimOs while it would still be
    // installed.
    platform::set_os(nullptr);
    os_ = std::make_unique<sim::SimOs>(dir_);
    platform::set_os(os_.get());
}

// The board.conf change only takes effect once reboot builds a new SimOs that reads the file
// again.
void TestBoard::set_conf(const std::string &key, const std::string &value) {
    auto conf = sim::BoardConfig::load(dir_);
    if (value.empty())
        conf.erase(key);
    else
        conf.set(key, value);
    conf.save(dir_);
    reboot();
}

std::vector<uint8_t> TestBoard::flash(int index) const {
    std::string bytes = read_host_file(sim::flash_path(dir_, index));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void TestBoard::write_flash(int index, const std::vector<uint8_t> &bytes, size_t offset) {
    // Opening with in|out keeps the rest of the file, so only the given bytes at offset are
    // overwritten.
    std::fstream f(sim::flash_path(dir_, index), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Copy 0 goes at the start of flash 1, and copy 1 goes kEnvBlockSize bytes after it.
void TestBoard::write_env_copies(const std::vector<uint8_t> &copy0, const std::vector<uint8_t> &copy1) {
    write_flash(1, copy0, 0);
    write_flash(1, copy1, sim::kEnvBlockSize);
}

bool TestBoard::exists(const std::string &recorder_path) const {
    struct stat st;
    return ::lstat(path(recorder_path).c_str(), &st) == 0;
}

std::string TestBoard::read_file(const std::string &recorder_path) const {
    return read_host_file(path(recorder_path));
}

void TestBoard::write_file(const std::string &recorder_path, const std::string &content) const {
    write_host_file(path(recorder_path), content);
}

std::string TestBoard::commands() const { return read_host_file(dir_ + "/commands.log"); }

std::set<std::string> marked_bad_blocks(const TestBoard &board) {
    std::set<std::string> out;
    std::string text = read_host_file(board.dir() + "/flash/badblocks"), line;
    // Only newline-terminated lines are collected: a last line without '\n' is dropped, and
    // repeated lines collapse in the set.
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        out.insert(line);
        line.clear();
    }
    return out;
}

namespace {

// Keys are paths relative to dir that begin with "/", for example "/root/a.txt". Entries that
// lstat cannot read are skipped.
void board_files_into(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *files) {
    DIR *d = opendir((dir + rel).c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = rel + "/" + name;
        if (path == "/root/sys" || path == "/kernel.log" || path == "/commands.log" || path.rfind("/.std", 0) == 0)
            continue;
        struct stat st;
        // lstat does not follow links, so a link to a directory is read as a file rather than
        // walked into.
        if (lstat((dir + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            board_files_into(dir, path, files);
        else
            (*files)[path] = read_host_file(dir + path);
    }
    closedir(d);
}

}  // namespace

void flip_env_bit(TestBoard &board, uint32_t copy_offset, const std::string &text, size_t skip, uint8_t bit) {
    auto env = board.flash(1);
    // The search covers only 0x10000 bytes from copy_offset. A failed ASSERT returns from this
    // function before anything is written.
    const auto begin = env.begin() + copy_offset, end = begin + 0x10000;
    const auto at = std::search(begin, end, text.begin(), text.end());
    ASSERT_NE(at, end) << text;
    // For example, a match at 0x40 with skip 3 flips bit in byte 0x43.
    const size_t pos = size_t(at - env.begin()) + skip;
    board.write_flash(1, {uint8_t(env[pos] ^ bit)}, pos);
}

std::map<std::string, std::string> board_files(const std::string &dir) {
    std::map<std::string, std::string> files;
    board_files_into(dir, "", &files);
    return files;
}

// Paths missing from b or with different bytes are listed as " /p", and paths only in b as " +/p".
std::string changed_files(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b) {
    std::string names;
    for (const auto &[path, bytes] : a)
        if (!b.count(path) || b.at(path) != bytes) names += " " + path;
    for (const auto &[path, bytes] : b)
        if (!a.count(path)) names += " +" + path;
    return names;
}

std::string read_host_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_host_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    // Each byte is the low eight bits of one draw, so the same seed and n always give the same
    // bytes.
    for (auto &b : v) b = uint8_t(gen());
    return v;
}
