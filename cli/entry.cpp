// The entry point: load the environment, act on the options, then run the
// image actions in their fixed order and log the outcome.
#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/boot.h"
#include "cli/cli.h"
#include "cli/json_report.h"
#include "engine/engine.h"
#include "env/env.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "platform/signals.h"
#include "stop/stop.h"
#include "trust/trust.h"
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
    case UPFW_NOT_TRUSTED: return "image not signed by a trusted key!";
    case UPFW_STOPPED: return "update stopped!";
    case UPFW_IN_PROGRESS: return "update in progress!";
    default: return "unknow error!";
    }
}

}  // namespace cli

namespace {

// The listing's line about the image's signature; none for an unsigned
// image on a recorder that trusts no key, so such listings stay as they were.
void print_signature_line(upfw::Image &image) {
    const trust::TrustedKeys trusted = trust::trusted_keys();
    trust::Verdict v = trust::check_image(image, trusted);
    switch (v.kind) {
    case trust::Verdict::Good:
        printf("signature: good, key %s, trusted comment: %s\n", v.key_id.c_str(), v.comment.c_str());
        break;
    case trust::Verdict::NotChecked:
        printf("signature: key %s, trusted comment: %s, %s\n", v.key_id.c_str(), v.comment.c_str(),
               v.reason.c_str());
        break;
    case trust::Verdict::Unsigned:
        if (trusted.checking) printf("signature: none, %s\n", v.reason.c_str());
        break;
    default:
        printf("signature: %s\n", v.reason.c_str());
        break;
    }
}

// The image of an installation that ends with a JSON line (-u --json).
const char *g_json_installation = nullptr;
// A switch of -S was stored: the recorder reboots when the run has done
// everything else it was asked to, and only when all of it succeeded.
bool g_reboot_last = false;

// Right before the installation's first erase: from here on a signal does
// not tear a step (platform/signals.h), and the result log says that an
// installation is under way, so that a run which dies (a power cut, a
// SIGKILL) never leaves the success of the run before it in the log. When
// that cannot be written the old log goes: a missing log says less than a
// wrong one.
void installation_changes_begin() {
    platform::hold_stop_signals();
    char message[256];
    snprintf(message, sizeof message, "%s\n", cli::result_message(UPFW_IN_PROGRESS));
    if (engine::write_result_log(UPFW_IN_PROGRESS, message, true) >= 0) return;
    if (os().unlink(engine::kResultLog) != 0 && errno != ENOENT) perror("remove /mnt/nand/upfw.log");
}

const stop::Watcher kInstallationWatcher = {installation_changes_begin, platform::stop_signal_pending};

// Every run that ends after its actions ends here: the reboot a switch
// asked for is the last thing it does, and it reboots only after success.
// A stop asked for by then leaves the switch stored for the next boot.
[[noreturn]] void end_run(int code) {
    if (g_reboot_last && code != 0)
        cli::print_switch_waits_for_next_boot(code == UPFW_STOPPED ? "a stop was asked for" : "the run failed");
    if (g_reboot_last && code == 0) {
        // Also a stop asked for during the wait before the reboot.
        const int r = platform::stop_signal_pending() ? boot::kRebootWithheld
                                                      : boot::reboot_recorder(platform::stop_signal_pending);
        if (r == boot::kRebootWithheld) {
            cli::print_switch_waits_for_next_boot("a stop was asked for");
        } else if (r != 0) {
            fprintf(stderr, "switch system faild.\n");
            code = -1;
        }
    }
    exit(code);
}

void log_and_exit(int code, const char *text) {
    char message[256];
    snprintf(message, sizeof message, "%s", text);
    UPFW_log(code, message);
    if (g_json_installation) cli::json::print_installation(code, message, g_json_installation);
    end_run(code);
}

}  // namespace

extern "C" {

int update_main(int argc, char **argv) {
    // Each line on standard output goes out when it is complete, so a line
    // on standard error never overtakes one printed before it (in a
    // combined log, "2>&1", the reason comes before the verdict).
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A run that may change the recorder holds the lock from before the
    // environment is loaded until the process ends, so no other run saves
    // over its environment or writes the same partitions. A report must not
    // wait for an installation: it takes the lock only when it is free, and
    // without it only prints (the boot-loader record's fix-up waits for a
    // run that holds the lock).
    if (cli::refuse_more_than_one_image(argc, argv) != 0) exit(-1);
    if (cli::may_change_recorder(argc, argv)) {
        if (upfw_lock() != 0) exit(-1);
    } else {
        upfw_try_lock();
    }
    env_init();  // the run goes on without an environment; its users fail in order
    cli::Actions actions;
    if (cli::parse_command_line(argc, argv, &actions) != 0) exit(-1);
    const char *path = actions.upfw_file;
    g_reboot_last = actions.reboot;
    if (actions.upfw && actions.json) g_json_installation = path;
    const bool uses_image = actions.upfw || actions.analysis || actions.oem;
    if (!uses_image && !actions.list) {
        env_deinit();
        end_run(actions.report_failed ? -1 : 0);
    }

    // The image is opened once, here; the signature check, the
    // compatibility check, the listing, the unpacking and every writer read
    // through this one descriptor, so what is written is what was checked.
    upfw::Image image;
    if (uses_image)
        trust::open_for_use(path, &image);
    else
        upfw::open_image(path, &image);

    // With a trusted key, nothing is checked for compatibility, unpacked or
    // written before the image's signature is known good.
    if (uses_image && trust::check_before_use(image) != 0)
        log_and_exit(UPFW_NOT_TRUSTED, "image not signed by a trusted key!\n");
    if (!actions.oem && (actions.upfw || actions.analysis)) {
        if (engine::version_check(image) != 0) log_and_exit(-14, "firmware mismatch!\n");
    }
    if (actions.list) {
        if (!actions.json) printf("List upfw %s infomation.\n", path);
        int r = actions.json ? cli::json::print_listing(image) : upfw::list_image(image);
        if (r != 0) {
            fflush(stdout);
            fprintf(stderr, "List upfw %s infomation failed!\n", path);
            end_run(r);
        }
        if (!actions.json) print_signature_line(image);
    }
    if (actions.oem || actions.analysis) {
        printf("Analysis image %s \n", path);
        int r = upfw::unpack_image(image, 0);
        if (r != 0) {
            char message[256];
            snprintf(message, sizeof message, "Analysis %s faild!\n", path);
            log_and_exit(r, message);
        }
    }
    if (actions.upfw) {
        cli::show_progress_on_terminal();
        if (actions.json) cli::json::watch_installation(image.header());
        printf("Begin update %s \n", path);
        stop::set_watcher(&kInstallationWatcher);
        int r = engine::run_update(image);
        char message[256];
        snprintf(message, sizeof message, "%s\n", cli::result_message(r));
        log_and_exit(r, message);
    }
    env_deinit();
    end_run(actions.report_failed ? -1 : 0);
}

}  // extern "C"
