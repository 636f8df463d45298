// Verifies one image, for measuring the peak memory of the verification
// with /usr/bin/time (see scripts/measure-verify-memory).
#include <cstdio>

#include "upfw/upfw.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: verify_mem IMAGE\n");
        return 2;
    }
    return UPFW_verify(argv[1], nullptr) == 0 ? 0 : 1;
}
