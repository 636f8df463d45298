// Checksums: CRC-32 (the IEEE 802.3 / zlib polynomial) and MD5.
//
// CRC-32 protects the boot environment blocks, the payloads of an upgrade
// image and is reported by the NAND writer. MD5 is exported for the
// recorder's other software.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The 256-word table of the reflected CRC-32, polynomial 0xEDB88320.
extern const unsigned int crc32_tab[256];

// Continues a running CRC-32: crc32(0, buf, len) is the standard CRC-32.
unsigned int crc32(unsigned int crc, const unsigned char *buf, unsigned int len);
// The same table update without the inversions before and after.
unsigned int crc32_no_comp(unsigned int crc, const unsigned char *buf, unsigned int len);
// crc32(crc, buf, len); `chunk` is accepted for callers that pass one.
unsigned int crc32_wd(unsigned int crc, const unsigned char *buf, unsigned int len,
                      unsigned int chunk);

typedef struct MD5Context {
    unsigned int buf[4];     // state words
    unsigned int bits[2];    // bits hashed so far, low word first
    unsigned char in[64];    // block buffer
} MD5_CTX;

void MD5Init(struct MD5Context *ctx);
void MD5Update(struct MD5Context *ctx, const unsigned char *data, unsigned int len);
void MD5Final(unsigned char digest[16], struct MD5Context *ctx);
void md5(const unsigned char *data, unsigned int len, unsigned char digest[16]);

#ifdef __cplusplus
}
#endif
