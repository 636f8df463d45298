// Machine-readable reports for fleet scripts and image builders: the same
// facts as the text reports of --show, --list and --upfw, as JSON, printed
// only when --json stands on the command line (never instead of the text
// output otherwise, and never into the result log).
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/installation.h"
#include "progress/progress.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace cli {

namespace json {

// The --show report as one JSON document on one line: the program's
// version, where the environment came from, the partition records with the
// copies the boot lines name, the next boot's pair, and the process holding
// the lock (if another does). -1 when the environment is not the recorder's
// (unreadable, or the built-in default): the records and lines are then
// left out, and the run ends non-zero.
int print_show();
// The --list report of an opened image as one JSON document on one line:
// each slot with its entry and whether its payload matches its CRC-32, and
// the signature as `verdict` found it (the run's one check, over the keys
// it read once). 0, or -1 after the reader's message (nothing printed).
int print_listing(const upfw::Image &image, const trust::TrustedKeys &trusted, const trust::Verdict &verdict);
// The installation's last line on standard output: status, message, cause, image,
// the slots written with their partitions, and the copies the boot lines
// name after it, all as the installation recorded them.
void print_installation(const upfw_install_result &result, const char *image);
// A dry run's last line: "dry_run": true, the status the real run would end
// with at this point (0: it would go on to write), its message and cause,
// the image, and the plan (each slot's partition and device, or why it is
// not written; empty when the run ended before the plan was made).
void print_dry_run(const upfw_install_result &result, const char *image,
                   const std::vector<engine::PlannedSlot> &plan);

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 are
// kept as the code points of the same value (U+0080 to U+00FF).
std::string quoted(const char *text, size_t length);

}  // namespace json
}  // namespace cli
