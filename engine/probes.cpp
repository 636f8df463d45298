// Board probes: the model query, the PHY word over the MAC's MDIO
// registers, the identity byte and the PSE chip on the I2C bus, and the
// hardware-version variable.
#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/i2c_conventions.h"
#include "report/reporter.h"
#include "engine/engine.h"
#include "env/env.h"
#include "platform/os.h"
#include "engine/installation.h"

using platform::os;

namespace engine {

namespace {

constexpr off_t kMacRegisters = 0x11020000;
constexpr size_t kMacWindow = 1024;
constexpr size_t kMdioControl = 0x10;
constexpr size_t kMdioData = 0x14;
// A transfer takes microseconds; give the busy bit a few milliseconds.
constexpr int kBusyPolls = 50;
constexpr unsigned kBusyPollMicroseconds = 100;

bool model_line_contains(const char *const *names, int count) {
    FILE *pipe = platform::open_shell_pipe("bvchip_update");
    if (!pipe) return false;
    char line[64] = {};
    bool found = false;
    if (fgets(line, sizeof line, pipe))
        for (int i = 0; i < count && !found; ++i) found = strstr(line, names[i]) != nullptr;
    os().pclose(pipe);
    return found;
}

// The MAC's register window through /dev/mem, mapped for one probe and
// given back when the probe ends.
class MacWindow {
public:
    MacWindow() {
        mem_fd_ = os().open("/dev/mem", O_RDWR | O_SYNC);
        if (mem_fd_ < 0) {
            report::out("Fail to open /dev/mem fd=%08x\n", unsigned(mem_fd_));
            return;
        }
        registers_ = os().map_registers(mem_fd_, kMacRegisters, kMacWindow);
        if (!registers_) report::out("mmap phyaddr %#x failed ! \n", unsigned(kMacRegisters));
    }
    ~MacWindow() {
        if (registers_) os().unmap_registers(registers_, kMacWindow);
        if (mem_fd_ >= 0) os().close(mem_fd_);
    }
    MacWindow(const MacWindow &) = delete;
    MacWindow &operator=(const MacWindow &) = delete;

    bool mapped() const { return registers_ != nullptr; }

    // One MDIO read; false when the MAC stays busy.
    bool mdio_read(unsigned phy, unsigned reg, uint32_t *value) {
        uint32_t command = ((phy << 11) & 0xFFFF) | ((reg << 6) & 0x7C0) | 1u;
        if (!wait_mdio_idle()) return false;
        os().reg_write32(registers_, kMdioControl, command);
        if (!wait_mdio_idle()) return false;
        *value = os().reg_read32(registers_, kMdioData);
        return true;
    }

private:
    bool wait_mdio_idle() {
        for (int i = 0; i < kBusyPolls; ++i) {
            if ((os().reg_read32(registers_, kMdioControl) & 1u) == 0) return true;
            os().usleep(kBusyPollMicroseconds);
        }
        return false;
    }

    int mem_fd_ = -1;
    void *registers_ = nullptr;
};

int open_i2c_bus() {
    int fd = os().open("/dev/i2c-0", O_RDWR);
    if (fd < 0) report::out("Unable to open i2c bus 2!!!\n");
    return fd;
}

}  // namespace

int64_t read_phy_id_word() {
    MacWindow mac;
    if (!mac.mapped()) return -1;
    uint32_t word = 0;
    return mac.mdio_read(4, 2, &word) ? int64_t(word) : -1;
}

int check_is_41_family() {
    static const char *const names[] = {"BVN41"};
    return model_line_contains(names, 1) ? 1 : 0;
}

int check_usart_power() {
    if (!check_is_41_family()) return 0;
    const char *value = bv_getenv("hard_version");
    if (!value) return 0;
    char copy[65];
    snprintf(copy, sizeof copy, "%s", value);
    if (char *m = strchr(copy, 'M')) *m = '\0';
    // Numbers that are not there read as 0.
    int first = 0, second = 0, third = 0;
    sscanf(copy, "N%d-%d-V%d-", &first, &second, &third);
    return (second != 0 || third >= 20) ? 1 : 0;
}

int probe_pse_ir808ar() {
    int fd = open_i2c_bus();
    if (fd < 0) return fd;  // counted as an answer by the caller
    // A chip that was never selected has not answered, whatever a read says.
    ssize_t r = -1;
    if (board::i2c_select(fd, I2C_SLAVE_FORCE, 0xE0) == 0) {
        bool vendor = board::i2c_set_vendor_widths(fd);
        unsigned char byte = 0;
        r = board::i2c_read_register(fd, vendor, 0, &byte);
    }
    os().close(fd);
    if (r != 1) {
        report::out("pse is not ir808ar!!!\n");
        return 0;
    }
    report::out("pse is ir808ar!!!\n");
    return 1;
}

int check_is_31xx_ir808ar() {
    static const char *const names[] = {"BVN3111", "BVN3133", "BVN3144"};
    return model_line_contains(names, 3) && probe_pse_ir808ar() != 0 ? 1 : 0;
}

}  // namespace engine

extern "C" {

int check_is_4166(void) {
    static const char *const names[] = {"BVN4166"};
    return engine::model_line_contains(names, 1) ? 1 : 0;
}

int check_is_x133_model(void) {
    static const char *const names[] = {"BVN4133", "BVN3133", "BVN2133"};
    return engine::model_line_contains(names, 3) ? 1 : 0;
}

int i2c_read(int dev_addr, unsigned start_reg, unsigned count, unsigned char *buf) {
    if (!buf) return -1;
    int fd = engine::open_i2c_bus();
    if (fd < 0) return fd;
    // The selection's result is not looked at: a device that was not
    // selected does not answer the read, which says so.
    bool vendor = true;
    board::i2c_select_for_registers(fd, I2C_SLAVE, unsigned(dev_addr), &vendor);
    for (unsigned r = start_reg; r < start_reg + count; ++r) {
        unsigned char *slot = &buf[r - start_reg];
        ssize_t n = board::i2c_read_register(fd, vendor, r, slot);
        if (n < 0) {
            report::out("read addr 0x%x error. \n", r);
            os().close(fd);
            return int(n);
        }
    }
    os().close(fd);
    return 0;
}

}  // extern "C"
