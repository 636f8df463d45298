/* A C program of the recorder's own kind, built against the installed
 * headers and library: checksums and images on ordinary files, and the
 * environment functions failing in order where there is no flash. Built
 * with the simulated recorder (CONSUMER_SIMULATED_BOARD, in the tests), it
 * also writes partitions through the flash writers with jobs laid out as
 * their callers always built them, and installs images with UPFW_install. */
#include <stddef.h>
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

/* The result log as the recorder keeps it. */
static int log_is(const char *dir, const char *expected) {
    char path[512], text[300];
    size_t n = 0;
    FILE *f;
    snprintf(path, sizeof path, "%s/root/mnt/nand/upfw.log", dir);
    f = fopen(path, "rb");
    if (!f) return 0;
    n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return strcmp(text, expected) == 0;
}

/* The slots of the image last made, as its header gives them. */
static upfw_header made;

static int written_is(const upfw_written_slot *w, const char *slot, const char *partition, int k) {
    return strcmp(w->slot, slot) == 0 && strcmp(w->partition, partition) == 0 && w->bytes == made.entry[k].size &&
           w->ecc_corrected == 0 && w->ecc_failed == 0;
}

/* Installations as the recorder's application makes them: one call, and
 * the result read back from the structure. */
static void install_through_the_library(const char *dir) {
    upfw_install_result result;
    /* A structure of an older build: it ends before `written`. */
    struct {
        upfw_install_result r;
        unsigned char after[8];
    } older;
    const unsigned char *bytes = (const unsigned char *)&older;
    size_t i, untouched = 1;
    const char *image = consumer_make_image("first", 0x47090120u);
    int r;
    expect(image != NULL && upfw_read_header(image, &made) == 0, "an image for the simulated recorder");
    if (!image) return;

    memset(&result, 0xA5, sizeof result);
    result.size = sizeof result;
    r = UPFW_install(image, 0, &result);
    expect(r == 0 && result.status == 0, "an installation succeeds");
    expect(strcmp(result.message, "update success!\n") == 0, "its message as logged");
    expect(result.written_count == 3, "three payloads written");
    expect(written_is(&result.written[0], "bld", "uboot", 0), "the boot loader into uboot");
    expect(written_is(&result.written[1], "ker", "ker2", 1), "the kernel into the copy not in use");
    expect(written_is(&result.written[2], "fs", "fs2", 2), "the file system into the copy not in use");
    expect(strcmp(result.switched_kernel, "ker2") == 0 && strcmp(result.switched_filesys, "fs2") == 0,
           "switched to the copies written");
    expect(result.ecc_corrected == 0 && result.ecc_failed == 0, "no ECC work on a sound chip");
    expect(log_is(dir, "0\nupdate success!\n"), "the result log");
    expect(upfw_lock_held() == 0, "the lock released again");
    expect(bv_getenv("bootcmd") && strstr(bv_getenv("bootcmd"), "ker2"), "the environment as stored");

    /* Again, through the older structure: the boot loader is current now,
     * so the kernel and file system go back to copy 1; nothing from
     * `written` on is touched. */
    memset(&older, 0xA5, sizeof older);
    older.r.size = offsetof(upfw_install_result, written);
    r = UPFW_install(image, 0, &older.r);
    expect(r == 0 && older.r.status == 0, "a second installation succeeds");
    expect(strcmp(older.r.message, "update success!\n") == 0, "its message");
    expect(older.r.written_count == 2, "two payloads written");
    for (i = offsetof(upfw_install_result, written); i < sizeof older; ++i) untouched = untouched && bytes[i] == 0xA5;
    expect(untouched, "nothing filled beyond the size the caller set");
    expect(bv_getenv("bootcmd") && strstr(bv_getenv("bootcmd"), "ker1"), "switched back to copy 1");

    /* An image for another platform: refused and logged, nothing written;
     * skipping the compatibility check (as -e) installs its kernel and file
     * system, never its boot loader, which would not start here. */
    image = consumer_make_image("foreign", 0x48090121u);
    expect(image != NULL, "a foreign image");
    if (!image) return;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    r = UPFW_install(image, 0, &result);
    expect(r == UPFW_MISMATCH && result.status == UPFW_MISMATCH, "a foreign image refused");
    expect(strcmp(result.message, "firmware mismatch!\n") == 0 && result.written_count == 0 &&
               result.switched_kernel[0] == '\0',
           "nothing written or switched");
    expect(log_is(dir, "-14\nfirmware mismatch!\n"), "the refusal logged");
    /* The application holds the lock around it: it keeps it. */
    expect(upfw_lock() == 0, "the application takes the lock");
    r = UPFW_install(image, UPFW_INSTALL_SKIP_COMPATIBILITY, &result);
    expect(r == 0 && result.written_count == 2 && strcmp(result.written[0].slot, "ker") == 0 &&
               strcmp(result.switched_filesys, "fs2") == 0,
           "installed without the compatibility check, but for its boot loader");
    expect(upfw_lock_held() == 1 && upfw_unlock() == 0, "the application's lock kept");
    /* A flag this library does not know: nothing is done. */
    r = UPFW_install(image, 0x80u, &result);
    expect(r == -1 && result.status == -1 && result.written_count == 0, "an unknown flag refused");
    expect(log_is(dir, "0\nupdate success!\n"), "the log of the last installation");

    /* An image that is not there: refused as ever, and the result says why;
     * a structure that ends before `cause` never has it written. */
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    r = UPFW_install("/dev/shm/missing.bin", 0, &result);
    printf("c consumer: %d: %s", result.status, result.message);
    printf("c consumer: cause: %s\n", result.cause);
    expect(r == UPFW_MISMATCH && strcmp(result.message, "firmware mismatch!\n") == 0, "a missing image refused");
    expect(strcmp(result.cause, "cannot open /dev/shm/missing.bin: No such file or directory") == 0,
           "the cause of a missing image");
    memset(&older, 0xA5, sizeof older);
    older.r.size = offsetof(upfw_install_result, cause);
    r = UPFW_install("/dev/shm/missing.bin", 0, &older.r);
    untouched = 1;
    for (i = offsetof(upfw_install_result, cause); i < sizeof older; ++i) untouched = untouched && bytes[i] == 0xA5;
    expect(r == UPFW_MISMATCH && older.r.status == UPFW_MISMATCH && untouched,
           "no cause for a structure without room for it");

    /* A page of fs1 that needs its ECC (and the boot loader installed last
     * is current): the counts of that partition, and the run's sums. */
    expect(consumer_set_conf("ECC_CORRECTED", "mtd5:0") == 0, "a page that needs its ECC");
    image = consumer_make_image("again", 0x47090120u);
    expect(image != NULL, "another image");
    if (!image) return;
    r = UPFW_install(image, 0, &result);
    expect(r == 0 && result.written_count == 2, "an installation on a chip that needs its ECC");
    expect(written_is(&result.written[0], "ker", "ker1", 1), "the kernel without ECC work");
    expect(strcmp(result.written[1].partition, "fs1") == 0 && result.written[1].ecc_corrected > 0 &&
               result.written[1].ecc_failed == 0,
           "the bits corrected in fs1");
    expect(result.ecc_corrected == result.written[1].ecc_corrected && result.ecc_failed == 0, "the run's sums");

    /* A worn block in fs2: retired, and the result says which, beside the
     * entry of the partition it was written with; a structure of a build
     * before `retired` never has it written. */
    expect(consumer_set_conf("ECC_CORRECTED", "") == 0 && consumer_set_conf("WORN_PAGES", "mtd6:0x20800") == 0,
           "a worn block in fs2");
    image = consumer_make_image("worn", 0x47090120u);
    expect(image != NULL, "an image for it");
    if (!image) return;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    r = UPFW_install(image, 0, &result);
    expect(r == 0 && result.written_count == 2 && strcmp(result.written[1].partition, "fs2") == 0,
           "an installation into fs2");
    expect(result.retired[0] == 0 && result.retired[1] == 1 && result.retired_at[1][0] == 0x20000,
           "the block retired, in the entry of fs2");
    memset(&older, 0xA5, sizeof older);
    older.r.size = offsetof(upfw_install_result, retired);
    r = UPFW_install(image, 0, &older.r);
    untouched = 1;
    for (i = offsetof(upfw_install_result, retired); i < sizeof older; ++i) untouched = untouched && bytes[i] == 0xA5;
    expect(r == 0 && older.r.status == 0 && untouched, "no retired blocks for a structure without room for them");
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
    install_through_the_library(dir);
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
