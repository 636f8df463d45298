// The entry point: load the environment, act on the options, then run the
// image actions in their fixed order and log the outcome.
#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "engine/engine.h"
#include "env/env.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "upfw/upfw.h"

using platform::os;

namespace cli {

const char *result_message(int code) {
    switch (code) {
    case 0: return "update success!";
    case -1: return "update faild!";
    case -2: return "verify update firmware faild!";
    case -3: return "analysis update firmware faild!";
    case -4: return "update ptb partition faild!";
    case -5: return "update bld partition faild!";
    case -6: return "update hal partition faild!";
    case -7: return "update dsp partition faild!";
    case -8: return "update kernel partition faild!";
    case -9: return "update filesys partition faild!";
    case -10: return "update cmdline faild!";
    case -11: return "kernel 1 version mismatch!";
    case -12: return "kernel 2 version mismatch!";
    default: return "unknow error!";
    }
}

}  // namespace cli

namespace {

void log_and_exit(int code, const char *text) {
    char message[256];
    snprintf(message, sizeof message, "%s", text);
    UPFW_log(code, message);
    exit(code);
}

}  // namespace

extern "C" {

int UPFW_log(int code, char *message) {
    char buffer[256];
    memset(buffer, 0, sizeof buffer);
    int fd = os().open("/mnt/nand/upfw.log", O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        perror("open /mnt/nand/upfw.log");
        return -1;
    }
    snprintf(buffer, sizeof buffer, "%d\n", code);
    if (os().write(fd, buffer, strlen(buffer)) <= 0) {
        perror("write /mnt/nand/upfw.log");
        os().close(fd);
        return -1;
    }
    fputs(message, stderr);
    snprintf(buffer, sizeof buffer, "%s", message);
    ssize_t written = os().write(fd, buffer, strlen(buffer));
    if (written < 0) {
        perror("write upfw.log");
        os().close(fd);
        return -1;
    }
    os().close(fd);
    return int(written);
}

int update_main(int argc, char **argv) {
    // A run that may change the recorder holds the lock from before the
    // environment is loaded until the process ends, so no other run saves
    // over its environment or writes the same partitions. Reports take no
    // lock: a report must not wait for an installation.
    if (cli::may_change_recorder(argc, argv) && upfw_lock() != 0) exit(-1);
    env_init();  // the run goes on without an environment; its users fail in order
    cli::Actions actions;
    cli::parse_command_line(argc, argv, &actions);
    const char *image = actions.upfw_file;

    if (!actions.oem && (actions.upfw || actions.analysis)) {
        if (UPFW_version_check(image) != 0) log_and_exit(-14, "firmware mismatch!\n");
    }
    if (actions.list) {
        printf("List upfw %s infomation.\n", image);
        int r = UPFW_list_intfo(image);
        if (r != 0) {
            fflush(stdout);
            fprintf(stderr, "List upfw %s infomation failed!\n", image);
            exit(r);
        }
    }
    if (actions.oem || actions.analysis) {
        printf("Analysis image %s \n", image);
        int r = UPFW_analysis_img(image, 0);
        if (r != 0) {
            char message[256];
            snprintf(message, sizeof message, "Analysis %s faild!\n", image);
            log_and_exit(r, message);
        }
    }
    if (actions.upfw) {
        cli::show_progress_on_terminal();
        printf("Begin update %s \n", image);
        int r = UPFW_run_update(image);
        char message[256];
        snprintf(message, sizeof message, "%s\n", cli::result_message(r));
        log_and_exit(r, message);
    }
    env_deinit();
    exit(0);
}

}  // extern "C"
