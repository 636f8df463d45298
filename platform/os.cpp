#include "platform/os.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {
Os *g_installed = nullptr;
}

Os &os() { return g_installed ? *g_installed : linux_os(); }

void set_os(Os *instance) { g_installed = instance; }

int read_directory(const char *path, std::vector<std::string> *names) {
    DIR *dir = opendir(path);
    if (!dir) return -1;
    names->clear();
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    closedir(dir);
    std::sort(names->begin(), names->end());
    return 0;
}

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
