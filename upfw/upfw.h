// Upgrade images: the 2048-byte header with seven slots (boot loader,
// kernel, root file system, the update program, boot logo, second boot
// loader, tool), the per-slot tables, and the operations that read, list,
// verify, unpack and create images.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPFW_SLOTS 7
#define UPFW_HEADER_SIZE 2048
#define UPFW_NAME_SIZE 52

// One slot as decoded from its 80 bytes (little-endian on disk).
typedef struct upfw_entry {
    uint32_t offset;
    uint32_t size;
    uint32_t ver;
    uint32_t load_addr;
    uint32_t flag;
    uint32_t date;
    char name[UPFW_NAME_SIZE];  // may fill the field without a terminator
    uint32_t crc;
} upfw_entry;

typedef struct upfw_header {
    upfw_entry entry[UPFW_SLOTS];
    char build_time[32];
    char builder_version[10];
} upfw_header;

extern const char *const img_name[UPFW_SLOTS];
extern const char *const img_file[UPFW_SLOTS];
extern const char *const out_upfw_name[UPFW_SLOTS];
extern const uint32_t ver_hex[UPFW_SLOTS];
extern const uint32_t load_flag[UPFW_SLOTS];
extern const uint32_t load_addr[UPFW_SLOTS];

int upfw_read_header(const char *path, upfw_header *hdr);
int UPFW_list_intfo(const char *path);
int UPFW_verify(const char *path, void *ptb);
int UPFW_analysis_img(const char *path, int mode);
int UPFW_creat_img(void);

#ifdef __cplusplus
}
#endif
