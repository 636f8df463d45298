// The boot environment store: the boot loader's environment kept twice on
// the MTD partition /dev/mtd1 (64 KiB blocks at 0 and 0x10000, each with a
// CRC-32 and a save counter), loaded into one process-wide image, and
// name/value access to that image with every change saved to both copies.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loading and saving.
int env_init(void);
int env_deinit(void);
unsigned env_data_size(void);
// O_RDONLY: read the current copy into the image; O_RDWR: save both copies.
int env_flash_access(int mode);

// Access to the loaded environment (never reloads).
char *hs_getenv(const char *name);
int hs_setenv(const char *name, const char *value);
int hs_printenv(void);

// Command-line forms; each reloads the environment from flash first.
char *fw_getenv(const char *name);
int fw_printenv(int argc, char *argv[]);
int fw_setenv(int argc, char *argv[]);

// Thin wrappers.
int bv_env_init(void);
int bv_env_deinit(void);
char *bv_getenv(const char *name);
int bv_setenv(const char *name, const char *value);

#ifdef __cplusplus
}
#endif
