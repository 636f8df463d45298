// The command-line front end: the entry point, the options and usage text,
// the fixed order of the image actions, the result log and the reports.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The program's entry point on whatever Os is installed; ends the process.
int update_main(int argc, char **argv);

#ifdef __cplusplus
}

#include <cstddef>

namespace cli {

constexpr size_t kImagePathRoom = 128;  // 127 characters and the terminator

struct Actions {
    bool upfw = false, analysis = false, oem = false, list = false;
    bool json = false;  // --json: the reports and the installation's end as JSON
    bool report_failed = false;  // a --json report could not say what it was asked: the run ends -1
    bool reboot = false;  // -S stored a switch: reboot once everything else succeeded
    bool dry_run = false;  // --dry-run: every check before the first change, no change
    char upfw_file[kImagePathRoom] = "/dev/shm/updateFM.bin";
};

// Acts on every option in command-line order. 0, or -1 (after the usage
// text) when an option was not recognised or a setting failed: the run then
// ends with -1 before any image action.
int parse_command_line(int argc, char **argv, Actions *actions);
void print_usage();
// A number of the command line: decimal, 0x hexadecimal or 0 octal; as
// much as reads, 0 when nothing does.
unsigned long read_number(const char *text);
// Words that are not options, as getopt_long will leave them (the last one
// in *last); counted before anything acts, so that an image path that does
// not fit is refused before any option changes the recorder. Whether
// getopt_long will meet an option it does not know goes to *unknown_option.
int count_operands(int argc, char **argv, const char **last, bool *unknown_option = nullptr);
// -1 (after a line and the usage text) when the command line names more
// than one image: the run would otherwise act on an image nobody named.
// Nothing has acted yet when this is called.
int refuse_more_than_one_image(int argc, char **argv);
// Whether the command line has an option that may change flash or the
// result log (a setting, -a, -e, -u); reports alone change nothing.
bool may_change_recorder(int argc, char **argv);
// Whether --dry-run stands anywhere on the command line: a dry run is one
// from its start, so no setting before it is stored either.
bool dry_run_requested(int argc, char **argv);
// Draws the installation's progress on standard error when it is a terminal.
void show_progress_on_terminal();
// The line of a run that stored a switch of -S and then does not reboot,
// and why.
void print_switch_waits_for_next_boot(const char *why);
// The message of a result code of the update run.
const char *result_message(int code);

}  // namespace cli
#endif
