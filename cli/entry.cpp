// The entry point: load the environment, act on the options, then run the
// image actions in their fixed order and log the outcome.
#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/copy_switch.h"
#include "cli/cli.h"
#include "cli/json_report.h"
#include "engine/engine.h"
#include "env/env.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "platform/signals.h"
#include "stop/stop.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"
#include "engine/installation.h"

using platform::os;

namespace cli {

const char *result_message(int code) { return engine::result_message(code); }

}  // namespace cli

namespace {

// The listing's line about the image's signature; none for an unsigned
// image on a recorder that trusts no key, so such listings stay as they were.
// Only a comment a trusted key signed is called trusted.
void print_signature_line(const trust::TrustedKeys &trusted, const trust::Verdict &v) {
    switch (v.kind) {
    case trust::Verdict::Good:
        printf("signature: good, key %s, trusted comment: %s\n", v.key_id.c_str(), v.comment.c_str());
        break;
    case trust::Verdict::NotChecked:
        printf("signature: key %s, comment (not verified): %s, %s\n", v.key_id.c_str(), v.comment.c_str(),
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
// --dry-run: the plan the installation made, for its JSON line.
std::vector<engine::PlannedSlot> g_dry_plan;

// Right before the installation's first erase: from here on a signal does
// not tear a step (platform/signals.h). The installation then writes the
// result log's in-progress entry.
void installation_changes_begin() { platform::hold_stop_signals(); }

const stop::Watcher kInstallationWatcher = {installation_changes_begin, platform::stop_signal_pending};

// Every run that ends after its actions ends here: the reboot a switch
// asked for is the last thing it does, and it reboots only after success.
// A stop asked for by then leaves the switch stored for the next boot.
[[noreturn]] void end_run(int code) {
    if (stop::dry_run()) {
        if (g_reboot_last && code == 0) printf("Dry run: the recorder would reboot now; it does not\n");
        exit(code);
    }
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

// The end of a run that used the image: the JSON line of -u --json, then
// the reboot a switch waits for.
[[noreturn]] void end_image_run(const upfw_install_result &result) {
    if (g_json_installation && stop::dry_run())
        cli::json::print_dry_run(result, g_json_installation, g_dry_plan);
    else if (g_json_installation)
        cli::json::print_installation(result, g_json_installation);
    end_run(result.status);
}

void log_and_exit(int code, const char *text, const std::string &cause) {
    upfw_install_result result{};
    result.size = sizeof result;
    result.status = code;
    snprintf(result.message, sizeof result.message, "%s", text);
    snprintf(result.cause, sizeof result.cause, "%s", cause.c_str());
    if (stop::dry_run()) {
        fflush(stdout);
        fprintf(stderr, "Dry run: the run would end with %d, %s", code, text);
    } else {
        engine::write_result_log(code, result.message, false);  // the verdict shows, the log written or not
    }
    end_image_run(result);
}

// The listing (-l) and the unpacking (-a, -e) of an admitted image, in
// that order; either ends the run when it fails. `verdict` is the
// signature check the admission made (or the listing's own, for -l alone).
void list_and_unpack(const cli::Actions &actions, upfw::Image &image, const trust::TrustedKeys &trusted,
                     const trust::Verdict &verdict) {
    const char *path = actions.upfw_file;
    if (actions.list) {
        if (!actions.json) printf("List upfw %s infomation.\n", path);
        int r = actions.json ? cli::json::print_listing(image, trusted, verdict) : upfw::list_image(image);
        if (r != 0) {
            fflush(stdout);
            fprintf(stderr, "List upfw %s infomation failed!\n", path);
            end_run(r);
        }
        if (!actions.json) {
            print_signature_line(trusted, verdict);
            printf("security version: %u\n", unsigned(image.security_version()));
        }
    }
    if ((actions.oem || actions.analysis) && stop::dry_run()) {
        printf("Dry run: the update program of %s is not unpacked\n", path);
    } else if (actions.oem || actions.analysis) {
        printf("Analysis image %s \n", path);
        int r = upfw::unpack_image(image, 0);
        if (r != 0) {
            char message[256];
            snprintf(message, sizeof message, "Analysis %s faild!\n", path);
            log_and_exit(r, message, image.failure_status(r).cause());
        }
    }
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
    const bool may_change = cli::may_change_recorder(argc, argv);
    // From its start such a run is not ended by a dropped terminal or a
    // closed output: nothing has asked it to stop (platform/signals.h).
    if (may_change) platform::let_hangup_and_closed_pipe_pass();
    if (cli::refuse_more_than_one_image(argc, argv) != 0) exit(-1);
    // A dry run changes nothing and waits for nobody: it says who holds the
    // lock and reads on.
    const bool dry_run = cli::dry_run_requested(argc, argv);
    stop::set_dry_run(dry_run);
    if (dry_run) {
        engine::say_lock_holder();
    } else if (may_change) {
        if (upfw_lock() != 0) exit(-1);
    } else {
        upfw_try_lock();
    }
    env_init();  // the run goes on without an environment; its users fail in order
    cli::Actions actions;
    if (cli::parse_command_line(argc, argv, &actions) != 0) {
        if (dry_run) fprintf(stderr, "Dry run: the run would end with -1; nothing was changed\n");
        exit(-1);
    }
    const char *path = actions.upfw_file;
    g_reboot_last = actions.reboot;
    actions.dry_run = dry_run;
    if (actions.upfw && actions.json) g_json_installation = path;
    const bool uses_image = actions.upfw || actions.analysis || actions.oem;
    if (!uses_image && !actions.list) {
        if (dry_run && !actions.report_failed) printf("Dry run: every setting was checked; nothing was stored\n");
        env_deinit();
        end_run(actions.report_failed ? -1 : 0);
    }

    upfw_install_result result{};
    result.size = sizeof result;
    if (actions.upfw) {
        // The installation as the library makes it, under the lock taken
        // above and on the environment the settings left; the listing and
        // the unpacking come between its admission and its run.
        engine::InstallCaller caller;
        caller.environment_loaded = true;
        caller.check_compatibility = !actions.oem;
        caller.watcher = &kInstallationWatcher;
        caller.dry_run = dry_run;
        caller.planned = &g_dry_plan;
        caller.unpack_mode = actions.oem || actions.analysis ? 0 : -1;
        caller.admitted = [&](upfw::Image &image, const trust::TrustedKeys &trusted, const trust::Verdict &verdict) {
            list_and_unpack(actions, image, trusted, verdict);
            cli::show_progress_on_terminal();
        };
        engine::install(path, caller, &result);
        end_image_run(result);
    }

    // The image is opened once, here; the signature check, the
    // compatibility check, the listing and the unpacking read through this
    // one descriptor.
    // The keys are read once, for the opening and every check of the run.
    const trust::TrustedKeys trusted = trust::trusted_keys();
    upfw::Image image;
    if (uses_image)
        trust::open_for_use(path, trusted, &image);
    else
        upfw::open_image(path, &image);
    // The unpacking's admission (the signature and the release floor, then
    // the compatibility check, which -e skips) comes before the listing and
    // the unpacking, so nothing is unpacked from an image that may not go
    // onto this recorder. The listing alone is a report: it checks the
    // signature to say its verdict and takes nothing.
    trust::Verdict verdict;
    if (uses_image) {
        engine::Door door;
        door.compatibility = !actions.oem && actions.analysis;
        door.unpack_mode = 0;
        if (engine::admit_image(image, trusted, door, &result, &verdict) != 0) end_image_run(result);
    } else if (actions.list && image.valid()) {
        verdict = trust::check_image(image, trusted);
    }
    list_and_unpack(actions, image, trusted, verdict);
    env_deinit();
    end_run(actions.report_failed ? -1 : 0);
}

}  // extern "C"
