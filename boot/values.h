// What a boot setting's value must be before it is stored. The boot loader
// and the kernel read these texts at the next boot; a malformed address
// there cuts a recorder reached over the network off, with nothing said.
// Each returns null when the text is acceptable, else what is wrong with it.
#pragma once

#include <cstddef>

namespace boot {

// Rooms of the texts the command line hands over (the serial number, the
// TFTP boot file): longer ones are refused, not cut.
constexpr size_t kSerialNumberRoom = 32;
constexpr size_t kBootFileRoom = 32;

// Six two-digit hexadecimal octets separated by ':', not all zero and not a
// multicast address (the boot loader and the kernel refuse both).
const char *mac_problem(const char *text);
// Four decimal numbers 0-255 separated by '.', none with a leading zero
// (read as octal by some readers, as decimal by the boot loader).
const char *ipv4_problem(const char *text);
// A text longer than `room` characters.
const char *length_problem(const char *text, size_t room);
// The serial number: not empty, at most kSerialNumberRoom characters.
const char *serial_problem(const char *text);
// A number as the command line reads numbers: the whole text, decimal, 0x
// hexadecimal or leading-zero octal, at most `max`. A word, an empty text,
// a sign or blank before the digits and characters after them are refused
// (strtoul would read a word as 0). `*value` is set only when accepted.
const char *number_problem(const char *text, unsigned long max, unsigned long *value);
// The boot delay: a number (number_problem) 0-255.
const char *delay_problem(const char *text, unsigned char *delay);

// This board's default kernel command line (naming fs1): the one the switch
// puts in place of a line that names no file-system copy.
const char *default_boot_line();

}  // namespace boot
