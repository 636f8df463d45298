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
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

constexpr size_t kImagePathRoom = 128;  // 127 characters and the terminator

struct Request;
// One row of the option table: the option, what kind it is, the rule its
// value is read by (null: the text as given), what it does and the line it
// fails with.
struct OptionRule {
    enum Kind { Report, Setting, Image, Flag };
    int code;  // getopt_long's value
    Kind kind;
    // Null when the text may be used, else what is wrong; *number gets the
    // number it read.
    const char *(*read)(const char *text, unsigned long *number);
    // The setting made on the loaded environment (with its saves held while
    // the line is checked) or the report printed: 0 or -1.
    int (*act)(const Request &request);
    const char *failure;
    bool is(int option) const;
    bool shows_report() const;  // --show
};

// An option as read from the command line.
struct Request {
    const OptionRule *rule = nullptr;
    std::string text;
    unsigned long number = 0;
};

// The command line read whole, before anything acts.
struct CommandLine {
    std::vector<Request> requests;  // the settings and reports, in command-line order
    bool upfw = false, analysis = false, oem = false, list = false;
    bool json = false;     // --json: the reports and the installation's end as JSON
    bool dry_run = false;  // --dry-run: every check before the first change, no change
    std::string image = "/dev/shm/updateFM.bin";
    bool has_settings() const;
    bool shows() const;
    // A setting, or an image action that may write (-a, -e, -u); reports
    // alone change nothing.
    bool may_change_recorder() const;
};

// A setting whose checks passed: what it changed in the environment (empty:
// nothing), the environment's block as it left it, and the lines it printed,
// shown when it is stored.
struct CheckedSetting {
    const Request *request = nullptr;
    std::string changes, lines;
    std::vector<uint8_t> image;
};

// Reads every option and checks every value against the option table;
// nothing acts. 0, or -1 after the line (and the usage text): an unknown
// option, a missing value, a value its rule refuses, more than one image or
// an image path that does not fit.
int read_command_line(int argc, char **argv, CommandLine *line);
// Makes the settings of `line` in command-line order on the loaded
// environment with its saves held, so that each meets its own checks (a
// copy that can start, a doubled boot line, the release floor, room) on the
// environment the ones before it leave; nothing is stored. 0, or -1 after
// the failing setting's lines.
int check_settings(const CommandLine &line, std::vector<CheckedSetting> *checked);
// "--name" of an option.
std::string option_name(int code);
void print_usage();
// Draws the installation's progress on standard error when it is a terminal.
void show_progress_on_terminal();
// The line of a run that stored a switch of -S and then does not reboot,
// and why.
void print_switch_waits_for_next_boot(const char *why);
// The message of a result code of the update run.
const char *result_message(int code);

}  // namespace cli
#endif
