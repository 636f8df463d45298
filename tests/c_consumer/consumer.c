/* A C program of the recorder's own kind, built against the installed
 * headers and library: checksums and images on ordinary files, and the
 * environment functions failing in order where there is no flash. */
#include <stdio.h>
#include <string.h>

/* Both forms the pkg-config flags allow: under update/, and without it. */
#include <update/checksum/checksum.h>
#include <update/trust/trust.h>
#include <env/env.h>
#include <ptb/ptb.h>
#include <upfw/upfw.h>

static int failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv) {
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
