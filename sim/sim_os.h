// The simulated recorder as an Os: MTD flash with real flash semantics and
// faults, the I2C bus with the identity EEPROM, the MAC's MDIO registers,
// the shell commands the program runs, and the recorder's own file systems,
// all backed by a board directory (see board.h).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_ubi.h"

namespace sim {

class SimOs final : public platform::Os {
public:
    explicit SimOs(const std::string &board_dir);
    ~SimOs() override;

    const std::string &dir() const { return dir_; }
    // True once the configured power cut has happened in this run.
    bool power_was_cut() const { return cut_; }
    // Flash-changing operations counted so far in this run.
    long flash_operations() const { return flash_ops_; }
    // Seconds and microseconds the program asked to sleep (not slept here).
    unsigned long slept_us() const { return slept_us_; }
    // Called with every shell command before it runs: lets a test act at a
    // known point of a run (the image changed before a partition is erased).
    void on_command(std::function<void(const std::string &)> hook) { command_hook_ = std::move(hook); }
    // Called before every flash-changing operation (an erase, a program, a
    // bad-block mark), with its number in this run.
    void on_flash_change(std::function<void(long)> hook) { flash_hook_ = std::move(hook); }
    // Called before every erase request on an MTD device (its index and the
    // start of the region), whether or not the erase then succeeds.
    void on_erase(std::function<void(int, uint32_t)> hook) { erase_hook_ = std::move(hook); }
    // Flash operations of this run as the recorder's chips would spend them.
    struct FlashTiming {
        uint64_t nand_pages_programmed = 0, nand_pages_read = 0, nand_blocks_erased = 0;
        uint64_t nor_bytes_programmed = 0, nor_sectors_erased = 0;
    };
    const FlashTiming &flash_timing() const { return timing_; }
    // How long they would take with the board's timing model, as one line;
    // empty when the run did no flash operation.
    std::string flash_time_estimate() const;
    // Maps a recorder path to where it lives on this host.
    std::string host_path(const char *path) const;

    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    ssize_t pread(int fd, void *buf, size_t count, off_t offset) override;
    ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int fstat(int fd, struct stat *st) override;
    int stat(const char *path, struct stat *st) override;
    int lstat(const char *path, struct stat *st) override;
    int list_directory(const char *path, std::vector<std::string> *names) override {
        return platform::read_directory(host_path(path).c_str(), names);
    }
    int fsync(int fd) override;
    int isatty(int fd) override { return is_virtual(fd) ? 0 : ::isatty(fd); }
    int fchmod(int fd, mode_t mode) override;
    int rename(const char *from, const char *to) override;
    int link_unnamed(int fd, const char *path) override;
    int unlink(const char *path) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int ioctl_value(int fd, unsigned long request, unsigned long value) override;
    int fcntl_lock(int fd, int command, struct flock *lock) override;
    int wait_for_lock(int fd, struct flock *lock, unsigned seconds) override;
    int wait_for_file_lock(int fd, unsigned seconds) override;
    int readlink(const char *path, std::string *target) override {
        return platform::read_link(host_path(path).c_str(), target);
    }
    int getcwd(std::string *path) override { return platform::current_directory(path); }
    void *map_file(int fd, size_t length) override;
    int unmap_file(void *addr, size_t length) override;
    void *map_registers(int fd, off_t physical, size_t length) override;
    int unmap_registers(void *base, size_t length) override;
    uint32_t reg_read32(void *base, size_t offset) override;
    void reg_write32(void *base, size_t offset, uint32_t value) override;
    int system(const char *command) override;
    FILE *popen(const char *command, const char *mode) override;
    int pclose(FILE *stream) override;
    void sync() override {}
    unsigned sleep(unsigned seconds) override;
    int usleep(unsigned microseconds) override;
    time_t time() override;

private:
    struct Mtd {
        Partition part;
        int host_fd = -1;
        std::string path;
        std::set<uint32_t> bad;           // erase-block indices
        std::set<uint32_t> erase_fail;    // block indices; kAllBlocks for every one
        std::set<uint32_t> weak_pages;    // byte offsets of pages
        std::set<uint32_t> worn_pages;    // byte offsets in NAND pages whose program fails
        std::set<uint32_t> stuck_bytes;   // byte offsets whose lowest bit no erase sets
        bool read_error = false, write_error = false;
        int type_override = -1;
        bool hidden = false;
        // NAND_HW_ECC: the state of each page's ECC bytes in the spare area
        // (one of kSpare...), kept in DIR/flash/mtdN.ecc across runs, and
        // the uncorrectable pages read in this run (ECCGETSTATS).
        std::vector<uint8_t> spare;
        int spare_fd = -1;
        uint32_t ecc_failed = 0;
        // ECC_CORRECTED: pages (byte offsets) whose reads need corrected
        // bits; with a limit, only after the page's first that many programs
        // of this run (a disturbed page a fresh erase and program cures).
        std::map<uint32_t, uint32_t> flip_pages;     // page -> limit, 0: always
        std::map<uint32_t, uint32_t> failing_pages;  // ECC_FAILED, the same for failed steps
        std::map<uint32_t, uint32_t> flip_programs;  // page -> programs so far
        uint32_t ecc_corrected = 0;
    };
    enum class Kind { Mtd, I2c, Mem, UbiCtrl };
    struct Handle {
        Kind kind;
        int mtd = -1;
        off_t pos = 0;
        unsigned long i2c_addr = 0;
    };

    bool is_virtual(int fd) const { return fd >= kVirtualBase; }
    // Bad blocks (configured and marked), weak pages, failing erases and
    // programs, I/O errors and type overrides from board.conf.
    void load_flash_faults();
    Handle *handle(int fd);
    int mtd_index(const char *path) const;
    void log_command(const std::string &command);

    ssize_t mtd_read(Mtd &m, void *buf, size_t count, off_t offset);
    ssize_t mtd_write(Mtd &m, const void *buf, size_t count, off_t offset);
    int mtd_erase_block(Mtd &m, uint32_t block);
    bool block_is_bad(const Mtd &m, uint32_t block) const;
    bool page_is_worn(const Mtd &m, off_t page_start) const;
    void mark_bad(int index, uint32_t block);
    // Counts one flash-changing operation; returns the fraction of it that
    // reaches the chip: 2 whole, 1 torn (the power fails here), 0 nothing.
    int begin_flash_change();
    void pause_before(long operation);
    void program(Mtd &m, off_t offset, const uint8_t *data, size_t count);
    // The hardware-ECC controller: loading the spare state, what a program
    // and an erase do to it, and the uncorrectable pages a read meets.
    void load_spare_state(int index);
    void set_spare(Mtd &m, uint32_t page, uint8_t state);
    void program_spare(Mtd &m, off_t page_start);
    void count_ecc_failures(Mtd &m, off_t offset, size_t count);
    // ECC_CORRECTED: the bits the ECC corrects for the pages a read meets.
    void count_corrected_bits(Mtd &m, off_t offset, size_t count);

    // UBI (sim_ubi.cpp): /dev/ubi_ctrl, the attach's scan of a partition,
    // and the devices it shows in /sys/class/ubi.
    bool ubi_present() const;
    uint32_t subpage_size(const Mtd &m) const;
    std::string sys_path(const std::string &rel) const;
    void ubi_setup();
    UbiFlashView ubi_view(int index);
    int ubi_attach(int mtd, int ubi_num, uint32_t vid_hdr_offset, int *attached_as);
    int ubi_detach(int ubi_num);
    int ubi_ioctl(unsigned long request, void *arg);

    bool i2c_standard() const;
    bool i2c_present(unsigned long address) const;
    int i2c_register(unsigned long address, uint8_t reg, uint8_t *byte);
    int i2c_store(uint8_t reg, uint8_t value);
    ssize_t i2c_read(Handle &h, void *buf, size_t count);
    ssize_t i2c_write(Handle &h, const void *buf, size_t count);

    std::string proc_mtd_text() const;
    int run(const std::string &command, std::string *output, bool to_stdout);
    int flash_erase_tool(const std::string &device);

    static constexpr int kVirtualBase = 1 << 20;
    static constexpr uint32_t kAllBlocks = 0xFFFFFFFFu;

    std::string dir_;
    BoardConfig conf_;
    std::vector<Mtd> mtd_;
    std::map<int, Handle> handles_;
    int next_fd_ = kVirtualBase;
    std::map<FILE *, int> pipes_;
    std::map<int, int> ubi_devices_;  // UBI device number -> MTD index
    long power_cut_after_ = 0;
    long pause_at_ = 0;
    long flash_ops_ = 0;
    bool cut_ = false;
    uint32_t mdio_ctrl_ = 0, mdio_data_ = 0;
    std::map<unsigned long, uint8_t> i2c_pointer_;  // standard driver: each device's register pointer
    std::set<int> no_space_fds_;  // files opened for writing on a full file system (NO_SPACE)
    bool regs_mapped_ = false;
    uint32_t regs_[256] = {};
    std::vector<uint8_t> cells_;  // the chip's old contents under a program
    unsigned long slept_us_ = 0;
    std::function<void(const std::string &)> command_hook_;
    std::function<void(long)> flash_hook_;
    std::function<void(int, uint32_t)> erase_hook_;
    FlashTiming timing_;
};

}  // namespace sim
