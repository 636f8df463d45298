#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"

extern "C" int update_main(int, char **) {
    fprintf(stderr, "update: not built yet\n");
    exit(-1);
}
