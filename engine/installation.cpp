// One installation, in the order that makes it safe: the lock, the boot
// environment, the image opened once, its signature, the compatibility
// check, the update run and the result log. The program's -u and the
// recorder's application (UPFW_install) both go through here, so neither
// gets a weaker installation than the other.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "env/env.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "ptb/boot_lines.h"
#include "report/reporter.h"
#include "rollback/rollback.h"
#include "status/status.h"
#include "stop/stop.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"
#include "engine/installation.h"

using platform::os;

// The layout callers are built with; a change here breaks them.
static_assert(sizeof(upfw_written_slot) == 52, "upfw_written_slot keeps its layout");
static_assert(offsetof(upfw_install_result, written) == 268, "upfw_install_result keeps its layout");
static_assert(offsetof(upfw_install_result, cause) == 656, "upfw_install_result keeps its layout");
static_assert(offsetof(upfw_install_result, retired) == 912, "upfw_install_result keeps its layout");
static_assert(offsetof(upfw_install_result, retired_at) == 940, "upfw_install_result keeps its layout");
static_assert(offsetof(upfw_install_result, log_failure) == 1388, "upfw_install_result keeps its layout");
static_assert(sizeof(upfw_install_result) == 1644, "upfw_install_result keeps its layout");

namespace {

// The watcher of the caller (the program's signal handling), or none.
const stop::Watcher *g_caller = nullptr;

// Right before the installation's first erase: the result log says that
// an installation is under way, so that a run which dies (a power cut, a
// SIGKILL) never leaves the success of the run before it in the log. When
// that cannot be written the old log goes: a missing log says less than a
// wrong one.
void changes_begin() {
    if (g_caller && g_caller->changes_begin) g_caller->changes_begin();
    char message[256];
    snprintf(message, sizeof message, "%s\n", engine::result_message(UPFW_IN_PROGRESS));
    if (engine::write_result_log(UPFW_IN_PROGRESS, message, true) >= 0) return;
    if (os().unlink(engine::kResultLog) != 0 && errno != ENOENT) {
        report::flush();
        report::errno_line("remove /mnt/nand/upfw.log");
    }
}

bool stop_pending() { return g_caller && g_caller->pending && g_caller->pending(); }

const stop::Watcher kInstallation = {changes_begin, stop_pending};

// The outcome and its log: the code line and the message, the message on
// standard error; the cause only in the result. The log is a step of the
// run's executor: a dry run logs nothing, leaves the result's message empty
// and says what the real run would end with at this point.
int conclude(const status::Status &outcome, const steps::Executor &executor, upfw_install_result *result) {
    const int code = outcome.code();
    result->status = code;
    snprintf(result->cause, sizeof result->cause, "%s", outcome.cause().c_str());
    char message[sizeof result->message];
    snprintf(message, sizeof message, "%s\n", engine::result_message(code));
    if (executor.changes()) {
        snprintf(result->message, sizeof result->message, "%s", message);
        const status::Status logged = engine::log_result(code, result->message);
        snprintf(result->log_failure, sizeof result->log_failure, "%s", logged.cause().c_str());
    } else if (code == 0) {
        report::out("Dry run: every check before the first change passed; nothing was changed\n");
    } else {
        report::flush();
        report::err("Dry run: the run would end with %d, %s%s%s; nothing was changed\n", code,
                    engine::result_message(code), outcome.cause().empty() ? "" : ": ", outcome.cause().c_str());
    }
    return code;
}

// The run itself, with the caller's watcher in place of the library's none.
int run_admitted(upfw::Image &image, const engine::InstallCaller &caller, const steps::Executor &executor,
                 bool needs_marker, upfw_install_result *result) {
    report::out("Begin update %s \n", image.path().c_str());
    g_caller = caller.watcher;
    stop::set_watcher(&kInstallation);
    engine::RunSteps run;
    run.executor = &executor;
    // The marker and the caller's own steps come once the plan is checked.
    run.before_writing = [&](const steps::Executor &e) -> status::Status {
        if (needs_marker)
            if (status::Status m = e.carry_out({std::string("write the compatibility marker ") + engine::kCompatMarker,
                                                engine::write_compatibility_marker});
                !m)
                return m;
        return caller.before_writing ? caller.before_writing(image, e) : status::Status();
    };
    const status::Status outcome = engine::run_update(image, run, result, caller.planned);
    // The library's callers are never stopped between their own calls.
    stop::set_watcher(nullptr);
    g_caller = nullptr;
    return conclude(outcome, executor, result);
}

// The members of the result, in order; a caller's structure ends after one
// of them.
struct Member {
    size_t offset, length;
};
#define MEMBER(m) Member{offsetof(upfw_install_result, m), sizeof(upfw_install_result::m)}
constexpr Member kMembers[] = {MEMBER(status),          MEMBER(message),          MEMBER(written_count),
                               MEMBER(written),         MEMBER(switched_kernel),  MEMBER(switched_filesys),
                               MEMBER(ecc_corrected),   MEMBER(ecc_failed),       MEMBER(cause),
                               MEMBER(retired),         MEMBER(retired_at),       MEMBER(log_failure)};
#undef MEMBER

// Copies into the caller's structure the members that lie wholly within
// the size it says it has; nothing beyond it is touched.
void hand_over(const upfw_install_result &full, upfw_install_result *out) {
    if (!out) return;
    const size_t room = out->size;
    for (const Member &m : kMembers)
        if (m.offset + m.length <= room)
            memcpy(reinterpret_cast<char *>(out) + m.offset, reinterpret_cast<const char *>(&full) + m.offset,
                   m.length);
}

}  // namespace

namespace engine {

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
    case UPFW_MISMATCH: return "firmware mismatch!";
    case UPFW_NOT_TRUSTED: return "image not signed by a trusted key!";
    case UPFW_STOPPED: return "update stopped!";
    case UPFW_IN_PROGRESS: return "update in progress!";
    default: return "unknow error!";
    }
}

void say_lock_holder() {
    if (upfw_lock_held() == 1) return;
    const long holder = upfw_lock_holder();
    if (holder <= 0) return;
    // A lock taken with flock(2) stays with its descriptor: the process that
    // took it may have ended while a child of it holds the lock on.
    const std::string process = "/proc/" + std::to_string(holder);
    struct stat st;
    if (os().stat(process.c_str(), &st) != 0 && errno == ENOENT)
        report::out("Dry run: the lock is held (taken by process %ld, which has ended: a process it started holds "
                    "it on); reading on without it\n",
                    holder);
    else
        report::out("Dry run: process %ld holds the lock; reading on without it\n", holder);
}

namespace {

// The environment, the image opened once, its admission, the caller's own
// steps and the run: the signature check, the compatibility check, the
// caller's steps and every writer read through this one descriptor, so what
// is written is what was checked.
int open_admit_and_run(const char *path, const InstallCaller &caller, const steps::Executor &executor,
                       upfw_install_result *result) {
    if (!caller.environment_loaded) env_init();  // the run goes on without one; its users fail in order
    // The keys are read once, for the opening and the check alike.
    const trust::TrustedKeys trusted = trust::trusted_keys();
    upfw::Image image;
    trust::open_for_use(path, trusted, &image);
    Door door;
    door.compatibility = caller.check_compatibility;
    door.writes = true;
    door.unpack_mode = caller.unpack_mode;
    trust::Verdict verdict;
    bool needs_marker = false;
    const status::Status admitted = admit(image, trusted, door, &verdict, &needs_marker);
    if (!admitted) return conclude(admitted, executor, result);
    if (caller.admitted) caller.admitted(image, trusted, verdict);
    return run_admitted(image, caller, executor, needs_marker, result);
}

}  // namespace

status::Status admit(upfw::Image &image, const trust::TrustedKeys &trusted, const Door &door, trust::Verdict *verdict,
                     bool *needs_marker) {
    using status::Status;
    upfw::Take take;
    if (image.valid()) {
        if (door.unpack_mode >= 0) take = upfw::unpack_take(image.header(), door.unpack_mode);
        // The boot loaders and the logo are written from private memory:
        // they are small, and the boot loader has one copy only.
        if (door.writes) take.memory[0] = take.memory[4] = take.memory[5] = true;
    }
    trust::Verdict seen;
    const Status signature = trust::check_before_use(image, trusted, take, &seen);
    if (verdict) *verdict = seen;
    // With a trusted key, nothing is checked for compatibility, unpacked or
    // written before the image's signature is known good.
    if (!signature) return image.valid() ? signature : image.failure_status(signature.code());
    if (image.valid()) {
        const Status floor = rollback::admit(image.security_version(), trusted.checking);
        if (!floor) {
            image.taken.clear();
            report::flush();
            report::err("%s\n", floor.cause().c_str());
            return floor;
        }
    }
    if (door.compatibility) {
        // The check goes by the file-system copy in use, which doubled boot
        // lines or a damaged environment leave unknown.
        if (Status known = ptb::boot_lines_known(-4); !known) {
            image.taken.clear();
            return known;
        }
        if (const Status compatible = compatibility(image, needs_marker); !compatible) {
            image.taken.clear();
            return compatible.with_code(UPFW_MISMATCH);
        }
    }
    return {};
}

status::Status open_and_admit(const char *path, const Door &door, upfw::Image *image) {
    const trust::TrustedKeys trusted = trust::trusted_keys();
    trust::open_for_use(path, trusted, image);
    return admit(*image, trusted, door);
}

int admit_image(upfw::Image &image, const trust::TrustedKeys &trusted, const Door &door,
                const steps::Executor &executor, upfw_install_result *result, trust::Verdict *verdict,
                bool *needs_marker) {
    const status::Status admitted = admit(image, trusted, door, verdict, needs_marker);
    return admitted ? 0 : conclude(admitted, executor, result);
}

int install(const char *path, const InstallCaller &caller, upfw_install_result *result) {
    if (caller.dry_run) {
        // A dry run waits for nobody: it reads what is there now and says
        // who else may be changing it. The unpacking's files are not taken.
        say_lock_holder();
        InstallCaller dry = caller;
        dry.unpack_mode = -1;
        return open_admit_and_run(path, dry, steps::dry_run(), result);
    }
    // The lock is held from before the environment is loaded until the
    // result is logged; a caller that holds it already keeps it.
    const bool held_before = upfw_lock_held() == 1;
    if (!held_before && upfw_lock() != 0) {
        result->status = -1;
        snprintf(result->cause, sizeof result->cause, "%s", "another run holds the lock");
        return -1;
    }
    const int r = open_admit_and_run(path, caller, steps::acting(), result);
    if (!held_before) upfw_unlock();
    return r;
}

}  // namespace engine

// Unpacking for the recorder's application: the same admission as the
// program's -e; the payloads unpacked are those its pass took.
extern "C" int UPFW_analysis_img(const char *path, int mode) {
    engine::Door door;
    door.unpack_mode = mode;
    upfw::Image image;
    if (const status::Status refused = engine::open_and_admit(path, door, &image); !refused) return refused.code();
    return upfw::unpack_image(image, mode);
}

extern "C" int UPFW_install(const char *image_path, unsigned flags, upfw_install_result *result) {
    if (!image_path) {
        // Nothing to install: nothing locked, loaded or logged.
        upfw_install_result none;
        memset(&none, 0, sizeof none);
        none.status = -1;
        snprintf(none.cause, sizeof none.cause, "no image named");
        hand_over(none, result);
        return -1;
    }
    upfw_install_result full;
    memset(&full, 0, sizeof full);
    full.size = sizeof full;
    // A flag this library does not know asks for something it would not do.
    const unsigned known = UPFW_INSTALL_SKIP_COMPATIBILITY | UPFW_INSTALL_DRY_RUN;
    if (flags & ~known) {
        report::flush();
        report::err("UPFW_install: unknown flags 0x%x\n", flags & ~known);
        full.status = -1;
        snprintf(full.cause, sizeof full.cause, "unknown flags 0x%x", flags & ~known);
        hand_over(full, result);
        return -1;
    }
    engine::InstallCaller caller;
    caller.check_compatibility = !(flags & UPFW_INSTALL_SKIP_COMPATIBILITY);
    caller.dry_run = (flags & UPFW_INSTALL_DRY_RUN) != 0;
    const int r = engine::install(image_path, caller, &full);
    hand_over(full, result);
    return r;
}
