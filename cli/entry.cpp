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
#include "steps/steps.h"
#include "stop/stop.h"
#include "env/loaded.h"
#include "status/status.h"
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
// The run's executor: the one that acts, or the dry run's.
const steps::Executor *g_executor = &steps::acting();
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
    // (A dry run stored no switch: it has nothing to wait for.)
    if (g_reboot_last && code != 0 && g_executor->changes())
        cli::print_switch_waits_for_next_boot(code == UPFW_STOPPED ? "a stop was asked for" : "the run failed");
    if (g_reboot_last && code == 0) {
        const steps::Step reboot = {"reboot the recorder", [&]() -> status::Status {
                                        // Also a stop asked for during the wait before the reboot.
                                        const int r = platform::stop_signal_pending()
                                                          ? boot::kRebootWithheld
                                                          : boot::reboot_recorder(platform::stop_signal_pending);
                                        if (r == boot::kRebootWithheld) {
                                            cli::print_switch_waits_for_next_boot("a stop was asked for");
                                        } else if (r != 0) {
                                            fprintf(stderr, "switch system faild.\n");
                                            return status::Status::failure(-1, 0, "the reboot failed");
                                        }
                                        return {};
                                    }};
        if (!g_executor->carry_out(reboot)) code = -1;
    }
    exit(code);
}

// The end of a run that used the image: the JSON line of -u --json, then
// the reboot a switch waits for.
[[noreturn]] void end_image_run(const upfw_install_result &result) {
    if (g_json_installation && !g_executor->changes())
        cli::json::print_dry_run(result, g_json_installation, g_dry_plan);
    else if (g_json_installation)
        cli::json::print_installation(result, g_json_installation);
    end_run(result.status);
}

void log_and_exit(int code, const char *text, const std::string &cause) {
    upfw_install_result result{};
    result.size = sizeof result;
    result.status = code;
    snprintf(result.cause, sizeof result.cause, "%s", cause.c_str());
    if (!g_executor->changes()) {
        fflush(stdout);
        fprintf(stderr, "Dry run: the run would end with %d, %s", code, text);
    } else {
        snprintf(result.message, sizeof result.message, "%s", text);
        // The verdict shows, the log written or not; a log not written is
        // said in the JSON line too.
        const status::Status logged = engine::log_result(code, result.message);
        snprintf(result.log_failure, sizeof result.log_failure, "%s", logged.cause().c_str());
    }
    end_image_run(result);
}

// A stop asked for between two settings: the settings after it are not
// stored, and the lines say which were.
[[noreturn]] void stop_settings(const cli::CommandLine &line, size_t next, const std::string &stored) {
    std::string undone;
    for (size_t i = next; i < line.requests.size(); ++i)
        if (line.requests[i].rule->kind == cli::OptionRule::Setting)
            undone += (undone.empty() ? "" : " ") + cli::option_name(line.requests[i].rule->code);
    fflush(stdout);
    fprintf(stderr, "Stopped on request before %s\n", cli::option_name(line.requests[next].rule->code).c_str());
    fprintf(stderr, "Stored: %s\n", stored.empty() ? "nothing" : stored.c_str());
    fprintf(stderr, "Not stored: %s\n", undone.c_str());
    if (line.upfw || line.analysis || line.oem || line.list) fprintf(stderr, "Not run: the image actions\n");
    if (g_reboot_last) cli::print_switch_waits_for_next_boot("a stop was asked for");
    exit(-1);
}

// The settings and reports in command-line order, every setting checked
// before: each setting is one step of the executor, one save of the
// environment as its check left it. Only a save that fails, or a stop asked
// for between two, leaves the ones before it stored and the later ones
// not: the lines say which. 0, or -1 after them.
int act_in_order(const cli::CommandLine &line, const std::vector<cli::CheckedSetting> &checked,
                 const steps::Executor &executor, bool *report_failed) {
    if (executor.changes()) env::hold_saves(false);
    size_t k = 0;
    std::string stored;
    for (size_t i = 0; i < line.requests.size(); ++i) {
        const cli::Request &r = line.requests[i];
        if (r.rule->kind == cli::OptionRule::Report) {
            if (!r.rule->shows_report())
                r.rule->act(r);
            else if (line.json)
                *report_failed |= cli::json::print_show() != 0;
            else
                display_info();
            continue;
        }
        const cli::CheckedSetting &s = checked[k++];
        const std::string name = cli::option_name(r.rule->code);
        // Each setting is one save of the environment; from the first one
        // on, a signal waits for the save to end, and a stop asked for
        // meanwhile ends the run before the next one.
        if (executor.changes()) {
            platform::hold_stop_signals();
            if (platform::stop_signal_pending()) stop_settings(line, i, stored);
        }
        const steps::Step step = {
            s.changes.empty() ? "leave the boot environment as it is for " + name + " (nothing changes)"
                              : "store " + s.changes + " (" + name + ")",
            [&]() -> status::Status {
                if (!s.image.empty() && env::store_staged(s.image) != 0)
                    return status::Status::failure(-1, 0, "%s could not be stored", name.c_str());
                fputs(s.lines.c_str(), stdout);
                return {};
            }};
        if (status::Status done = executor.carry_out(step); !done) {
            fflush(stdout);
            fputs(r.rule->failure, stderr);
            std::string undone;
            for (size_t j = i; j < line.requests.size(); ++j)
                if (line.requests[j].rule->kind == cli::OptionRule::Setting)
                    undone += (undone.empty() ? "" : " ") + cli::option_name(line.requests[j].rule->code);
            fprintf(stderr, "Stored: %s\nNot stored: %s\n", stored.empty() ? "nothing" : stored.c_str(),
                    undone.c_str());
            return -1;
        }
        stored += (stored.empty() ? "" : " ") + name;
        if (r.rule->is('S')) g_reboot_last = true;
    }
    return 0;
}

// The listing (-l) of the image, a report; it ends the run when it fails.
void list(const cli::CommandLine &line, upfw::Image &image, const trust::TrustedKeys &trusted,
          const trust::Verdict &verdict) {
    if (!line.list) return;
    const char *path = line.image.c_str();
    if (!line.json) printf("List upfw %s infomation.\n", path);
    int r = line.json ? cli::json::print_listing(image, trusted, verdict) : upfw::list_image(image);
    if (r != 0) {
        fflush(stdout);
        fprintf(stderr, "List upfw %s infomation failed!\n", path);
        end_run(r);
    }
    if (!line.json) {
        print_signature_line(trusted, verdict);
        printf("security version: %u\n", unsigned(image.security_version()));
    }
}

// The unpacking (-a, -e) of an admitted image, a step; the run ends when
// it fails.
status::Status unpack(const cli::CommandLine &line, upfw::Image &image, const steps::Executor &executor) {
    if (!line.oem && !line.analysis) return {};
    const char *path = line.image.c_str();
    return executor.carry_out({std::string("unpack the update program of ") + path, [&]() -> status::Status {
                                   printf("Analysis image %s \n", path);
                                   int r = upfw::unpack_image(image, 0);
                                   if (r != 0) {
                                       char message[256];
                                       snprintf(message, sizeof message, "Analysis %s faild!\n", path);
                                       log_and_exit(r, message, image.failure_status(r).cause());
                                   }
                                   return {};
                               }});
}

// Every check passed and every step done, or the run's end.
[[noreturn]] void refused_line(const cli::CommandLine &line) {
    if (line.dry_run) fprintf(stderr, "Dry run: the run would end with -1; nothing was changed\n");
    exit(-1);
}

}  // namespace

extern "C" {

int update_main(int argc, char **argv) {
    // Each line on standard output goes out when it is complete, so a line
    // on standard error never overtakes one printed before it (in a
    // combined log, "2>&1", the reason comes before the verdict).
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The whole command line is read and every value checked before
    // anything acts: a mistake anywhere on it changes nothing.
    cli::CommandLine line;
    if (cli::read_command_line(argc, argv, &line) != 0) refused_line(line);
    // A run that may change the recorder holds the lock from before the
    // environment is loaded until the process ends, so no other run saves
    // over its environment or writes the same partitions. A report must not
    // wait for an installation: it takes the lock only when it is free, and
    // without it only prints.
    const bool may_change = line.may_change_recorder();
    // From its start such a run is not ended by a dropped terminal or a
    // closed output: nothing has asked it to stop (platform/signals.h).
    if (may_change) platform::let_hangup_and_closed_pipe_pass();
    // A dry run changes nothing and waits for nobody: it says who holds the
    // lock and reads on.
    g_executor = line.dry_run ? &steps::dry_run() : &steps::acting();
    if (line.dry_run) {
        engine::say_lock_holder();
    } else if (may_change) {
        if (upfw_lock() != 0) exit(-1);
    } else {
        upfw_try_lock();
    }
    env_init();  // the run goes on without an environment; its users fail in order
    // Every setting checked, in order, on the environment the ones before
    // it leave; nothing stored yet.
    std::vector<cli::CheckedSetting> checked;
    if (cli::check_settings(line, &checked) != 0) {
        cli::print_usage();
        refused_line(line);
    }
    const char *path = line.image.c_str();
    if (line.upfw && line.json) g_json_installation = path;
    const bool uses_image = line.upfw || line.analysis || line.oem;
    bool report_failed = false;
    // Without a setting to store, or without an image to check first, the
    // options act now (the reports before the image actions, as always).
    const bool acts_now = !uses_image || !line.has_settings();
    if (acts_now && act_in_order(line, checked, *g_executor, &report_failed) != 0) end_run(-1);
    if (!uses_image) {
        if (line.dry_run && line.has_settings())
            printf("Dry run: every setting was checked; nothing was stored\n");
        if (!line.list) {
            env_deinit();
            end_run(report_failed ? -1 : 0);
        }
    }

    upfw_install_result result{};
    result.size = sizeof result;
    if (line.upfw) {
        // The installation as the library makes it, under the lock taken
        // above and on the environment the settings' checks left; the
        // listing comes between its admission and its run, the settings and
        // the unpacking once its plan is checked.
        engine::InstallCaller caller;
        caller.environment_loaded = true;
        caller.check_compatibility = !line.oem;
        caller.watcher = &kInstallationWatcher;
        caller.dry_run = line.dry_run;
        caller.planned = &g_dry_plan;
        caller.unpack_mode = line.oem || line.analysis ? 0 : -1;
        caller.admitted = [&](upfw::Image &image, const trust::TrustedKeys &trusted, const trust::Verdict &verdict) {
            list(line, image, trusted, verdict);
        };
        caller.before_writing = [&](upfw::Image &image, const steps::Executor &executor) -> status::Status {
            if (!acts_now && act_in_order(line, checked, executor, &report_failed) != 0)
                return status::Status::failure(-1, 0, "a setting could not be stored");
            if (status::Status u = unpack(line, image, executor); !u) return u;
            cli::show_progress_on_terminal();
            return {};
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
    // the compatibility check, which -e skips) comes before the settings,
    // the listing and the unpacking, so nothing is stored or unpacked for an
    // image that may not go onto this recorder. The listing alone is a
    // report: it checks the signature to say its verdict and takes nothing.
    trust::Verdict verdict;
    if (uses_image) {
        engine::Door door;
        door.compatibility = !line.oem && line.analysis;
        door.unpack_mode = line.dry_run ? -1 : 0;
        bool needs_marker = false;
        if (engine::admit_image(image, trusted, door, *g_executor, &result, &verdict, &needs_marker) != 0) end_image_run(result);
        if (!acts_now && act_in_order(line, checked, *g_executor, &report_failed) != 0) end_run(-1);
        if (needs_marker)
            g_executor->carry_out({std::string("write the compatibility marker ") + engine::kCompatMarker,
                                   engine::write_compatibility_marker});
    } else if (line.list && image.valid()) {
        verdict = trust::check_image(image, trusted);
    }
    list(line, image, trusted, verdict);
    if (!unpack(line, image, *g_executor)) end_run(-1);
    if (line.dry_run && uses_image) printf("Dry run: every check before the first change passed; nothing was changed\n");
    env_deinit();
    end_run(report_failed ? -1 : 0);
}

}  // extern "C"
