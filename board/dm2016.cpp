#include "board/board.h"
#include "board/i2c_conventions.h"
#include "report/reporter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cstdio>
#include <cstring>

#include "env/env.h"
#include "platform/os.h"

using platform::os;

namespace {

constexpr unsigned long kI2cRegisterWidth = 0x0709;
constexpr unsigned long kI2cDataWidth = 0x070A;
constexpr unsigned kEepromAddress = 0xA2;  // the vendor driver's 8-bit form
constexpr unsigned kWriteCycleMicroseconds = 12000;
constexpr size_t kRecordSize = 32;
constexpr char kDefaultRecord[] = "BVN117702H10EU000000S13155100010";

// At most 32 bytes of `text`, zero-filled up to 32, no terminator needed.
void copy_record(char *dst, const char *text) {
    size_t n = strnlen(text, kRecordSize);
    memcpy(dst, text, n);
    memset(dst + n, 0, kRecordSize - n);
}

}  // namespace

namespace board {

int i2c_select(int fd, unsigned long request, unsigned address) {
    if (os().ioctl_value(fd, request, address) == 0) return 0;
    // Only a driver that takes 7-bit addresses says EINVAL to 0xA2; any
    // other refusal leaves the device unselected.
    if (errno != EINVAL || address <= 0x7F) return -1;
    return os().ioctl_value(fd, request, address >> 1) == 0 ? 0 : -1;
}

bool i2c_set_vendor_widths(int fd) {
    if (os().ioctl_value(fd, kI2cRegisterWidth, 0) != 0 && errno == ENOTTY) return false;
    os().ioctl_value(fd, kI2cDataWidth, 0);
    return true;
}

int i2c_select_for_registers(int fd, unsigned long request, unsigned address, bool *vendor) {
    int selected = i2c_select(fd, request, address);
    *vendor = i2c_set_vendor_widths(fd);
    if (!*vendor && address <= 0x7F) selected = os().ioctl_value(fd, request, address >> 1) == 0 ? 0 : -1;
    return selected;
}

ssize_t i2c_read_register(int fd, bool vendor, unsigned reg, unsigned char *byte) {
    *byte = (unsigned char)(reg & 0xFF);
    if (vendor) return os().read(fd, byte, 1);
    ssize_t sent = os().write(fd, byte, 1);
    if (sent != 1) return sent;
    return os().read(fd, byte, 1);
}

}  // namespace board

extern "C" {

int dm2016_open(void) {
    int fd = os().open("/dev/i2c-0", O_RDWR);
    if (fd < 0) {
        report::out("Unable to open i2c bus 2!!!\n");
        return fd;
    }
    if (board::i2c_select(fd, I2C_SLAVE, kEepromAddress) != 0) {
        // A descriptor that reaches no device would read as an EEPROM of
        // whatever the buffer held: no descriptor at all.
        report::out("dm2016 select addr 0x%x error. \n", kEepromAddress);
        os().close(fd);
        return -1;
    }
    return fd;
}

int dm2016_close(int fd) { return os().close(fd); }

int dm2016_eeprom_read(int fd, unsigned start, unsigned len, char *buf) {
    if (!buf) return -1;
    bool vendor = board::i2c_set_vendor_widths(fd);
    for (unsigned a = start; a < start + len; ++a) {
        unsigned char *slot = reinterpret_cast<unsigned char *>(&buf[a - start]);
        ssize_t r = board::i2c_read_register(fd, vendor, a, slot);
        if (r != 1) {
            // A read that brings no byte is as much a failure as an error:
            // the slot still holds the register number, not data.
            report::out("dm2016 read addr 0x%x error. \n", a);
            return r < 0 ? int(r) : -1;
        }
    }
    return 0;
}

int dm2016_eeprom_write(int fd, unsigned start, unsigned len, char *data) {
    if (!data) return -1;
    // Both drivers take the two-byte message {register, data}.
    board::i2c_set_vendor_widths(fd);
    for (unsigned a = start; a < start + len; ++a) {
        unsigned char message[2] = {(unsigned char)(a & 0xFF), (unsigned char)data[a - start]};
        ssize_t r = os().write(fd, message, 2);
        if (r < 0) {
            report::errno_line("write_dm2016_eeprom");
            return int(r);
        }
        os().usleep(kWriteCycleMicroseconds);  // the EEPROM's write cycle
    }
    return 0;
}

int bv_dm2016_open(void) { return dm2016_open(); }
int bv_dm2016_close(int fd) { return dm2016_close(fd); }
int bv_dm2016_eeprom_read(int fd, unsigned start, unsigned len, char *buf) {
    return dm2016_eeprom_read(fd, start, len, buf);
}

int bvchip_write(const char *text) {
    if (!text) return -1;
    if (hs_setenv("chipinfo", text) != 0) return -1;
    const char *stored = hs_getenv("chipinfo");
    return stored && strcmp(stored, text) == 0 ? 0 : -1;
}

int bvchip_read(char *dst) {
    if (!dst) {
        report::out("Chipinfo pointer error!\n");
        return -1;
    }
    if (const char *value = hs_getenv("chipinfo")) {
        copy_record(dst, value);
        return 0;
    }
    char work[kRecordSize + 1] = {};
    bool read = false;
    int fd = dm2016_open();
    if (fd > 0) {
        read = dm2016_eeprom_read(fd, 0, kRecordSize, work) == 0;
        dm2016_close(fd);
    }
    if (!read) {
        memcpy(dst, kDefaultRecord, kRecordSize);
        report::out("There is no Chipinfo in the env. Use default Chipinfo.\n");
        return 0;
    }
    work[kRecordSize] = '\0';
    if (bvchip_write(work) != 0) {
        // The record could not be kept: say so to the caller as well.
        report::out("Write Chipinfo error.\n");
        return -1;
    }
    report::out("Recover form dm2016.\n");
    copy_record(dst, work);
    return 0;
}

}  // extern "C"
