// The update program on the recorder: the real operating system, then the
// entry point.
#include "cli/cli.h"
#include "platform/os.h"

int main(int argc, char **argv) {
    platform::set_os(&platform::linux_os());
    return update_main(argc, argv);
}
