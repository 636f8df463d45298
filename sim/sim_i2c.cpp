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


// Two drivers answer on /dev/i2c-0. The recorder's vendor driver (the
// default) takes 8-bit device addresses and, after 0x709/0x70A, a one-byte
// read whose buffer carries the register number. With I2C_DRIVER=standard
// the kernel's own i2c-dev answers instead: 7-bit addresses (anything wider
// is EINVAL), the vendor's requests are ENOTTY, a write sends its bytes to
// the device (the first sets the device's register pointer, the EEPROM
// stores the rest), a read takes bytes from the pointer on, and a device
// that is not there does not acknowledge (ENXIO). A descriptor on which no
// device was ever selected moves no bytes at all (0). I2C_SLAVE of an
// address that a kernel driver holds (I2C_BUSY, 7-bit) is EBUSY.
bool SimOs::i2c_standard() const { return conf_.get("I2C_DRIVER", "vendor") == "standard"; }

int SimOs::ioctl_value(int fd, unsigned long request, unsigned long value) {
    if (!is_virtual(fd)) return fail(ENOTTY);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::I2c) return fail(ENOTTY);
    switch (request) {
    case kI2cSlave:
    case kI2cSlaveForce:
        if (i2c_standard() && value > 0x7F) return fail(EINVAL);
        if (i2c_standard() && request == kI2cSlave && conf_.has("I2C_BUSY") &&
            conf_.get_long("I2C_BUSY", -1) == long(value))
            return fail(EBUSY);
        h->i2c_addr = value;
        return 0;
    case kI2cRegWidth:
    case kI2cDataWidth:
        if (i2c_standard()) return fail(ENOTTY);
        return value <= 1 ? 0 : fail(EINVAL);
    default:
        return fail(ENOTTY);
    }
}

// One register of the device at the vendor's 8-bit `address`: 0 and the
// byte, or an errno.
int SimOs::i2c_register(unsigned long address, uint8_t reg, uint8_t *byte) {
    switch (address) {
    case 0xA2: {
        if (conf_.has("EEPROM_READ_FAIL") && conf_.get_long("EEPROM_READ_FAIL", -1) == reg) return EIO;
        FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "rb");
        if (!f) return EIO;
        uint8_t data[256];
        memset(data, 0xFF, sizeof data);
        size_t got = fread(data, 1, sizeof data, f);
        (void)got;
        fclose(f);
        *byte = data[reg];
        return 0;
    }
    case 0x42:
        *byte = reg == 0x43 ? uint8_t(conf_.get_long("ID_BYTE", 0)) : 0;
        return 0;
    case 0xE0:
        if (!conf_.get_long("PSE", 0)) return EIO;
        *byte = 0x5A;
        return 0;
    default:
        return EIO;
    }
}

bool SimOs::i2c_present(unsigned long address) const {
    return address == 0xA2 || address == 0x42 || (address == 0xE0 && conf_.get_long("PSE", 0));
}

int SimOs::i2c_store(uint8_t reg, uint8_t value) {
    FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "r+b");
    if (!f) return EIO;
    fseek(f, reg, SEEK_SET);
    size_t put = fwrite(&value, 1, 1, f);
    fclose(f);
    return put == 1 ? 0 : EIO;
}

ssize_t SimOs::i2c_read(Handle &h, void *buf, size_t count) {
    uint8_t *bytes = static_cast<uint8_t *>(buf);
    if (i2c_standard()) {
        unsigned long address = h.i2c_addr << 1;
        if (address == 0) return 0;
        if (!i2c_present(address)) return fail(ENXIO);
        uint8_t &pointer = i2c_pointer_[address];
        for (size_t i = 0; i < count; ++i, ++pointer)
            if (int err = i2c_register(address, pointer, &bytes[i])) return fail(err);
        return ssize_t(count);
    }
    if (count != 1) return fail(EINVAL);
    int err = i2c_register(h.i2c_addr, bytes[0], &bytes[0]);
    return err ? fail(err) : 1;
}

ssize_t SimOs::i2c_write(Handle &h, const void *buf, size_t count) {
    const uint8_t *msg = static_cast<const uint8_t *>(buf);
    if (i2c_standard()) {
        unsigned long address = h.i2c_addr << 1;
        if (address == 0) return 0;
        if (!i2c_present(address) || count == 0) return fail(ENXIO);
        uint8_t &pointer = i2c_pointer_[address];
        pointer = msg[0];
        for (size_t i = 1; i < count; ++i, ++pointer)
            if (address != 0xA2 || i2c_store(pointer, msg[i]) != 0) return fail(EIO);
        return ssize_t(count);
    }
    if (count != 2 || h.i2c_addr != 0xA2) return fail(EIO);
    int err = i2c_store(msg[0], msg[1]);
    return err ? fail(err) : 2;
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
