// The two I2C drivers' conventions for one register of one device, which
// the identity EEPROM and the board probes share. The exported EEPROM
// functions are in board/board.h.
#pragma once

#include <sys/types.h>

#include "board/board.h"

namespace board {

// The recorder's vendor driver takes 8-bit device addresses (0xA2) and,
// after requests 0x709/0x70A, reads a register by sending its number in the
// buffer of a one-byte read. A kernel with the standard i2c-dev driver
// refuses both (EINVAL for an address beyond 7 bits, ENOTTY for the
// requests); there the same device answers at the 7-bit address, and a
// register is read by writing its number and then reading the byte.

// Selects the device at `address` (8-bit form) with `request` (I2C_SLAVE or
// I2C_SLAVE_FORCE): the vendor's form first, the 7-bit form when the driver
// refuses that as too wide. 0, or -1 when no form is accepted.
int i2c_select(int fd, unsigned long request, unsigned address);

// Asks for 8-bit register numbers and data. True when the driver speaks the
// vendor's conventions (the requests' results are otherwise not looked at),
// false when it does not know the requests.
bool i2c_set_vendor_widths(int fd);

// Selects the device at `address` (8-bit form) for register reads by the
// conventions of whichever driver answers: the address as it stands and
// 8-bit widths on the vendor's, the 7-bit form on the standard one (which
// takes an address below 0x80 as it stands, and so would ask another
// device). *vendor says which driver it is. 0, or -1 when the selection
// was refused.
int i2c_select_for_registers(int fd, unsigned long request, unsigned address, bool *vendor);

// Reads register `reg` into *byte by the driver's conventions: the result of
// the read, 1 when the byte came.
ssize_t i2c_read_register(int fd, bool vendor, unsigned reg, unsigned char *byte);

}  // namespace board
