// The installation as the program and the library run it: the result log,
// the compatibility check and the update run of an opened image, the
// image's admission, and the one orchestration (engine::install). The
// exported C API is in engine/engine.h.
#pragma once

#include "engine/engine.h"


#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status/status.h"
#include "steps/steps.h"
#include "stop/stop.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace engine {
constexpr char kResultLog[] = "/mnt/nand/upfw.log";
// Replaces the result log whole with the code line and the message, or
// leaves the old log (-1). With `quiet` nothing is printed, not even the
// failures (the entry an installation writes before its first erase);
// otherwise the message goes to standard error whether or not the log
// could be written (after the line saying why it could not), so a run's
// verdict is always shown. UPFW_log shows it only once the code line is
// written. The bytes of the message written, or -1.
int write_result_log(int code, const char *message, bool quiet);
// The same for a run's verdict (shown always): success when the log was
// written, else why not, as the line printed says it ("open
// /mnt/nand/upfw.log: No space left on device").
status::Status log_result(int code, const char *message);
// Whether the place of a file the program writes (the result log, its
// temporary, the compatibility marker) holds something it did not write
// there: a link (replaced, never its target), not a regular file, or a file
// of another owner; true after a line saying it is replaced, not written
// through. Nothing there, or the program's own file: false.
bool say_if_foreign(const char *path);
// The compatibility check and the update run of an image opened once by
// the caller (the exported functions above open the path and call these).
// The run's status carries its result code and, on failure, the cause.
// An image going from a 7.x file system to a newer one needs the
// compatibility marker: *needs_marker says so, and the caller writes it as
// a step of its run (write_compatibility_marker) once the run's plan has
// been checked; null writes it here (UPFW_version_check, whose job it is).
int version_check(const upfw::Image &image, bool *needs_marker = nullptr);
// The same check, its refusal with the line it printed as the cause (code
// -1 for a rule, -4 when the records cannot be loaded).
status::Status compatibility(const upfw::Image &image, bool *needs_marker = nullptr);
// The marker file of an image going from a 7.x file system to a newer one.
constexpr char kCompatMarker[] = "/mnt/nand/updb.cfg";
status::Status write_compatibility_marker();
// One slot of the plan as a dry run shows it: the partition and device it
// would be written to, or why it is not written.
struct PlannedSlot {
    std::string slot, partition, device, skipped;
};
// How a run carries out its plan once the plan has been checked whole:
// the executor of its steps (null: the one that acts) and the caller's own
// steps, carried out by it before the first slot is written.
struct RunSteps {
    const steps::Executor *executor = nullptr;
    std::function<status::Status(const steps::Executor &)> before_writing;
};
// With `planned`, the slots of the plan are put there once it is made
// (a dry run shows them).
status::Status run_update(upfw::Image &image, const RunSteps &run, upfw_install_result *record = nullptr,
                          std::vector<PlannedSlot> *planned = nullptr);
// The result message of a result code (without its newline).
const char *result_message(int code);
// What a door does with an admitted image, so that its admission takes the
// payloads it needs in the one pass over the image.
struct Door {
    bool compatibility = false;  // the compatibility check (and its marker)
    bool writes = false;         // the boot loaders and the logo into memory
    int unpack_mode = -1;        // the unnamed files of an unpacking of this mode
};
// The one admission of an image, for every door that uses its bytes (-u,
// -a, -e, the dry run and the exported functions that install, check,
// unpack or extract): with a trusted key, the safe-path rule and the
// signature (UPFW_NOT_TRUSTED), all in the one pass that takes the
// payloads; the release floor (UPFW_MISMATCH); then the compatibility
// check when the door asks for it (UPFW_MISMATCH, or its own code), whose
// marker is thus written only for an image admitted otherwise. Nothing is
// created, unpacked or written before it. `trusted` is read once per run.
// *needs_marker: the compatibility check asks for its marker, which the
// caller writes as a step once its plan is checked (null: written here).
status::Status admit(upfw::Image &image, const trust::TrustedKeys &trusted, const Door &door,
                     trust::Verdict *verdict = nullptr, bool *needs_marker = nullptr);
// The image at `path` opened and admitted for a door of the C API, the
// keys read once for both: the refusal, or success with `image` ready.
status::Status open_and_admit(const char *path, const Door &door, upfw::Image *image);
// The same, the refusal's code logged (conclude) by `executor`; `result` (the whole
// structure) holds the outcome. 0 or the refusal's code.
int admit_image(upfw::Image &image, const trust::TrustedKeys &trusted, const Door &door,
                const steps::Executor &executor, upfw_install_result *result, trust::Verdict *verdict = nullptr,
                bool *needs_marker = nullptr);

// What the caller of an installation adds to it.
struct InstallCaller {
    // The caller loaded the environment itself, under the lock it holds, and
    // changed it since (the program's settings, which come before its image
    // actions): it is used as it stands rather than loaded again.
    bool environment_loaded = false;
    bool check_compatibility = true;
    // The caller's watcher of stops (the program's signal handling), or
    // null; the result log's in-progress entry is written before the first
    // erase either way.
    const stop::Watcher *watcher = nullptr;
    // Called with the admitted image and its signature's verdict right
    // before the run (the program lists it here); it may end the process.
    std::function<void(upfw::Image &, const trust::TrustedKeys &, const trust::Verdict &)> admitted;
    // The caller's own steps (the program's settings, the unpacking),
    // carried out by the run's executor once the plan has been checked
    // whole and before the first slot is written.
    std::function<status::Status(upfw::Image &, const steps::Executor &)> before_writing;
    // The caller unpacks the image in this mode once it is admitted (-1:
    // it does not): the admission's pass takes those payloads.
    int unpack_mode = -1;
    // A dry run: every check before the first change, then the dry run's
    // executor, which says what each step would do (no lock waited for, no
    // result log, the C result's message left empty).
    bool dry_run = false;
    // Where a dry run puts the plan it made (null: printed only).
    std::vector<PlannedSlot> *planned = nullptr;
};
// A dry run's line naming who holds the lock (nothing when nobody does, or
// when this process does): a dry run waits for nobody and reads on.
void say_lock_holder();
// One installation, the only way one is made: the lock (taken and released
// again unless this process held it already), the boot environment loaded
// afresh, the image at `path` opened once, its admission, the update run
// and the result log. The result code; `result` (the whole structure)
// holds the outcome, its cause included. -1 when the lock cannot be taken
// (nothing logged).
int install(const char *path, const InstallCaller &caller, upfw_install_result *result);
// The board probes the compatibility rules look at.
int check_is_41_family();
int check_usart_power();
int check_is_31xx_ir808ar();
int probe_pse_ir808ar();
// The PHY identifier word read over MDIO, or -1.
int64_t read_phy_id_word();
}  // namespace engine
