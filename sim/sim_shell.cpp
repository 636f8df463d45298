// The shell commands the program runs on the simulated recorder: the MTD
// listing, the model query, the erase tool, reboot, cache dropping, touch.
// Each is logged in DIR/commands.log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/sim_os.h"
#include "sim/sim_util.h"

namespace sim {


// Builds the text of /proc/mtd: a header, then one line per device that is not hidden, with size
// and erase size as eight hex digits and the name in quotes. A hidden device is skipped but keeps
// its index, so the mtd numbers listed can have gaps.
std::string SimOs::proc_mtd_text() const {
    std::string text = "dev:    size   erasesize  name\n";
    for (size_t i = 0; i < mtd_.size(); ++i) {
        if (mtd_[i].hidden) continue;
        char line[96];
        snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, mtd_[i].part.size, mtd_[i].part.erasesize,
                 mtd_[i].part.name.c_str());
        text += line;
    }
    return text;
}

// Plays the erase tool run with start 0 and count 0: every erase block of the device in order,
// skipping bad NAND blocks. The first failed erase ends it with status 1, so the blocks after it
// keep their old contents.
int SimOs::flash_erase_tool(const std::string &device) {
    int n = mtd_index(device.c_str());
    if (n < 0) {
        fprintf(stderr, "flash_erase: error!: %s\n           error 2 (No such file or directory)\n", device.c_str());
        return 1;
    }
    Mtd &m = mtd_[n];
    // The block count rounds down: a partition that is not a whole number of erase blocks leaves
    // its tail unerased.
    for (uint32_t b = 0; b < m.part.size / m.part.erasesize; ++b) {
        if (m.part.nand && block_is_bad(m, b)) continue;  // the tool skips bad blocks
        if (mtd_erase_block(m, b) != 0) {
            fprintf(stderr, "flash_erase: error!: %s: MTD Erase failure\n", device.c_str());
            return 1;
        }
    }
    return 0;
}

// Knows only the fixed command strings below; any other prints the shell's "not found" and gives
// 127. The command is logged and handed to the hook before it is matched, so a hook sees even
// unknown commands.
int SimOs::run(const std::string &raw, std::string *output, bool to_stdout) {
    const std::string command = trim(raw);
    log_command(command);
    if (command_hook_) command_hook_(command);
    std::vector<std::string> words = split(command, ' ');
    int status = 0;
    std::string out;
    const std::string grep_prefix = "cat /proc/mtd | grep ";
    if (command == "cat /proc/mtd") {
        out = proc_mtd_text();
    } else if (command.compare(0, grep_prefix.size(), grep_prefix) == 0) {
        std::string pattern = trim(command.substr(grep_prefix.size()));
        for (const auto &line : split(proc_mtd_text(), '\n'))
            if (line.find(pattern) != std::string::npos) out += line + "\n";
        // As grep does: status 1 when no line of the listing contains the pattern.
        status = out.empty() ? 1 : 0;
    } else if (command == "bvchip_update") {
        std::string model = conf_.get("MODEL_LINE");
        if (model.empty()) {
            fprintf(stderr, "sh: 1: bvchip_update: not found\n");
            status = 127;
        } else {
            out = model + "\nchip: dm2016\n";
        }
    } else if (words.size() == 4 && words[0] == "/usr/sbin/flash_erase" && words[2] == "0" && words[3] == "0") {
        status = flash_erase_tool(words[1]);
    } else if (command == "reboot") {
        std::ofstream log(dir_ + "/reboot.log", std::ios::app);
        log << "reboot\n";
    } else if (command == "echo 3 > /proc/sys/vm/drop_caches") {
        status = conf_.get_long("DROP_CACHES_FAIL", 0) ? 1 : 0;
    } else if (command == "sync") {
        status = 0;
    } else if (words.size() == 2 && words[0] == "touch") {
        int fd = ::open(host_path(words[1].c_str()).c_str(), O_WRONLY | O_CREAT, 0666);
        status = fd < 0 ? 1 : 0;
        if (fd >= 0) ::close(fd);
    } else {
        fprintf(stderr, "sh: 1: %s: not found\n", words.empty() ? "" : words[0].c_str());
        status = 127;
    }
    if (to_stdout && !out.empty()) {
        ssize_t put = ::write(1, out.data(), out.size());
        (void)put;
    }
    if (output) *output = out;
    // Shifted into the place a wait status keeps its exit code, so an exit status of 1 comes back
    // as 256.
    return status << 8;
}

int SimOs::system(const char *command) {
    if (!command) return 1;
    return run(command, nullptr, true);
}

// Runs the command to its end before returning and buffers its output in a temporary file, which
// the caller then reads. Only read mode is accepted.
FILE *SimOs::popen(const char *command, const char *mode) {
    if (!command || !mode || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    std::string out;
    int status = run(command, &out, false);
    FILE *f = tmpfile();
    if (!f) return nullptr;
    fwrite(out.data(), 1, out.size(), f);
    rewind(f);
    // Kept for pclose, which is the only place the command's status can be had.
    pipes_[f] = status;
    return f;
}

// A stream that did not come from popen fails with ECHILD and is left open.
int SimOs::pclose(FILE *stream) {
    auto it = pipes_.find(stream);
    if (it == pipes_.end()) return fail(ECHILD);
    int status = it->second;
    pipes_.erase(it);
    fclose(stream);
    return status;
}

}  // namespace sim
