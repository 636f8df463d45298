// Board identity: the DM2016 EEPROM at I2C address 0xA2 on /dev/i2c-0,
// byte by byte, and the 32-byte chip-info record kept in the boot variable
// "chipinfo" (recovered from the EEPROM when the variable is missing).
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int dm2016_open(void);
int dm2016_close(int fd);
int dm2016_eeprom_read(int fd, unsigned start, unsigned len, char *buf);
int dm2016_eeprom_write(int fd, unsigned start, unsigned len, char *data);
int bv_dm2016_open(void);
int bv_dm2016_close(int fd);
int bv_dm2016_eeprom_read(int fd, unsigned start, unsigned len, char *buf);
int bvchip_write(const char *text);
int bvchip_read(char *dst);

#ifdef __cplusplus
}
#endif
