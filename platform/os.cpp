#include "platform/os.h"

namespace platform {
namespace {
Os *g_installed = nullptr;
}

Os &os() { return g_installed ? *g_installed : linux_os(); }

void set_os(Os *instance) { g_installed = instance; }

int run_shell(const char *command) {
    fflush(stdout);
    fflush(stderr);
    return os().system(command);
}

FILE *open_shell_pipe(const char *command) {
    fflush(stdout);
    fflush(stderr);
    return os().popen(command, "r");
}

}  // namespace platform
