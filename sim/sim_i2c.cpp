// The simulated recorder's I2C bus (identity EEPROM, board identity byte,
// PSE chip) and the MAC's register window with its MDIO transfer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_os.h"
#include "sim/sim_util.h"

namespace sim {

namespace {

constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cSlaveForce = 0x0706;
constexpr unsigned long kI2cRegWidth = 0x0709;
constexpr unsigned long kI2cDataWidth = 0x070A;
constexpr off_t kMacRegisters = 0x11020000;

}  // namespace


int SimOs::ioctl_value(int fd, unsigned long request, unsigned long value) {
    if (!is_virtual(fd)) return fail(ENOTTY);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::I2c) return fail(ENOTTY);
    switch (request) {
    case kI2cSlave:
    case kI2cSlaveForce:
        h->i2c_addr = value;
        return 0;
    case kI2cRegWidth:
    case kI2cDataWidth:
        return value <= 1 ? 0 : fail(EINVAL);
    default:
        return fail(ENOTTY);
    }
}

ssize_t SimOs::i2c_read(Handle &h, void *buf, size_t count) {
    if (count != 1) return fail(EINVAL);
    uint8_t *byte = static_cast<uint8_t *>(buf);
    const uint8_t reg = byte[0];
    switch (h.i2c_addr) {
    case 0xA2: {
        if (conf_.has("EEPROM_READ_FAIL") && conf_.get_long("EEPROM_READ_FAIL", -1) == reg) return fail(EIO);
        FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "rb");
        if (!f) return fail(EIO);
        uint8_t data[256];
        memset(data, 0xFF, sizeof data);
        size_t got = fread(data, 1, sizeof data, f);
        (void)got;
        fclose(f);
        byte[0] = data[reg];
        return 1;
    }
    case 0x42:
        byte[0] = reg == 0x43 ? uint8_t(conf_.get_long("ID_BYTE", 0)) : 0;
        return 1;
    case 0xE0:
        if (!conf_.get_long("PSE", 0)) return fail(EIO);
        byte[0] = 0x5A;
        return 1;
    default:
        return fail(EIO);
    }
}

ssize_t SimOs::i2c_write(Handle &h, const void *buf, size_t count) {
    if (count != 2 || h.i2c_addr != 0xA2) return fail(EIO);
    const uint8_t *msg = static_cast<const uint8_t *>(buf);
    FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "r+b");
    if (!f) return fail(EIO);
    fseek(f, msg[0], SEEK_SET);
    size_t put = fwrite(&msg[1], 1, 1, f);
    fclose(f);
    return put == 1 ? 2 : fail(EIO);
}

// ---- the register window ------------------------------------------------------

void *SimOs::map_registers(int fd, off_t physical, size_t length) {
    Handle *h = is_virtual(fd) ? handle(fd) : nullptr;
    if (!h || h->kind != Kind::Mem || conf_.get_long("MMAP_FAIL", 0) || physical != kMacRegisters ||
        length > sizeof regs_) {
        errno = EINVAL;
        return nullptr;
    }
    regs_mapped_ = true;
    return regs_;
}

int SimOs::unmap_registers(void *base, size_t) {
    if (base != regs_ || !regs_mapped_) return fail(EINVAL);
    regs_mapped_ = false;
    return 0;
}

uint32_t SimOs::reg_read32(void *base, size_t offset) {
    if (base != regs_ || !regs_mapped_ || offset % 4 || offset >= sizeof regs_) abort();  // a wild access
    if (offset == 0x10) return mdio_ctrl_ | (conf_.get_long("MDIO_STUCK", 0) ? 1u : 0u);
    if (offset == 0x14) return mdio_data_;
    return regs_[offset / 4];
}

void SimOs::reg_write32(void *base, size_t offset, uint32_t value) {
    if (base != regs_ || !regs_mapped_ || offset % 4 || offset >= sizeof regs_) abort();
    if (offset == 0x10) {
        if (value & 1u) mdio_data_ = uint32_t(conf_.get_long("PHY_WORD", 77));
        mdio_ctrl_ = value & ~1u;  // the MAC finishes the transfer at once
        return;
    }
    regs_[offset / 4] = value;
}

}  // namespace sim
