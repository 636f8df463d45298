/* A C program of the recorder's own kind, built against the installed
 * headers and library: checksums and images on ordinary files, and the
 * environment functions failing in order where there is no flash. Built
 * with the simulated recorder (CONSUMER_SIMULATED_BOARD, in the tests), it
 * also writes partitions through the flash writers with jobs laid out as
 * their callers always built them. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Both forms the pkg-config flags allow: under update/, and without it.
 * Every installed header is C. */
#include <update/checksum/checksum.h>
#include <update/trust/trust.h>
#include <board/board.h>
#include <boot/boot.h>
#include <engine/engine.h>
#include <env/env.h>
#include <flash/flash.h>
#include <lock/lock.h>
#include <progress/progress.h>
#include <ptb/ptb.h>
#include <upfw/upfw.h>
#ifdef CONSUMER_SIMULATED_BOARD
#include "simulated_board.h"
#endif

static int failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

/* The job as the writers always took it: 92 bytes, nothing after pad. A
 * program built with it hands the writers exactly this much; the bytes after
 * it in its memory are its own business. */
struct job_as_built {
    char dev[32];
    char name[32];
    uint32_t offset, size, flag, load_addr, ver, date;
    int32_t pad;
};

#ifdef CONSUMER_SIMULATED_BOARD
/* Writes `size` bytes of `payload` into a partition through a 92-byte job
 * followed by bytes of the caller's that are no part of it, and checks the
 * record the writer stored. */
static void write_with_job_as_built(const char *payload, unsigned size, int nand, const char *dev, const char *name,
                                    int index, uint32_t ver) {
    struct {
        struct job_as_built job;
        unsigned char callers_own[16];
    } frame;
    ptb_snapshot snap;
    memset(&frame, 0xA5, sizeof frame);
    memset(&frame.job, 0, sizeof frame.job);
    snprintf(frame.job.dev, sizeof frame.job.dev, "%s", dev);
    snprintf(frame.job.name, sizeof frame.job.name, "%s", name);
    frame.job.size = size;
    frame.job.ver = ver;
    frame.job.date = 0x07E90203u;
    frame.job.pad = nand;
    expect((nand ? nand_flash_write_file(payload, (write_job *)&frame.job)
                 : spi_flash_write_file(payload, (write_job *)&frame.job)) == 0,
           nand ? "NAND write of a 92-byte job" : "SPI NOR write of a 92-byte job");
    expect(get_env_mtd_table(&snap) == 0 && snap.part[index].ver == ver && snap.part[index].size == size,
           "the record of the partition written");
}

static void on_simulated_board(void) {
    char payload[512];
    unsigned i;
    FILE *f;
    const char *dir = consumer_simulated_board();
    expect(dir != NULL, "a simulated recorder");
    if (!dir) return;
    snprintf(payload, sizeof payload, "%s/payload.bin", dir);
    f = fopen(payload, "wb");
    for (i = 0; f && i < 5000; ++i) fputc((int)((i * 7u) & 0xFF), f);
    if (f) fclose(f);
    expect(env_init() == 0, "env_init on the simulated recorder");
    write_with_job_as_built(payload, 5000, 1, "/dev/mtd3", "ker1", 3, 0x4709001Eu);
    write_with_job_as_built(payload, 5000, 0, "/dev/mtd0", "uboot", 0, 0x4709011Fu);
    env_deinit();
    consumer_remove_board();
}
#endif

int main(int argc, char **argv) {
    expect(sizeof(write_job) == sizeof(struct job_as_built), "write_job has the layout its callers were built with");
#ifdef CONSUMER_SIMULATED_BOARD
    if (argc > 1 && strcmp(argv[1], "--simulated-board") == 0) {
        on_simulated_board();
        printf(failures ? "c consumer: %d checks failed\n" : "c consumer: all checks passed\n", failures);
        return failures ? 1 : 0;
    }
#endif
    const unsigned char check[] = "123456789";
    unsigned char digest[16];
    static const unsigned char abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    expect(crc32(0, check, 9) == 0xCBF43926u, "crc32 check value");
    expect(crc32_tab[1] == 0x77073096u, "crc32_tab");
    md5((const unsigned char *)"abc", 3, digest);
    expect(memcmp(digest, abc_md5, 16) == 0, "md5 of abc");
    expect(strcmp(img_name[3], "cmd") == 0, "slot table");
    if (argc > 1) {
        expect(UPFW_list_intfo(argv[1]) == 0, "listing an image");
        expect(UPFW_verify(argv[1], NULL) == 0, "verifying an image");
    }
    /* This machine has no /dev/mtd1: the load fails and nothing else works. */
    expect(env_init() == -1, "env_init without flash");
    expect(hs_getenv("bootargs") == NULL, "lookup after a failed load");
    expect(hs_setenv("bootdelay", "3") == -1, "set after a failed load");
    expect(hs_printenv() == -1, "print after a failed load");
    ptb_snapshot snap;
    expect(get_env_mtd_table(&snap) == 0 && snap.bootargs[0] == '\0', "empty snapshot");
    printf(failures ? "c consumer: %d checks failed\n" : "c consumer: all checks passed\n", failures);
    return failures ? 1 : 0;
}
