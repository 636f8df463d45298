// The options: one table says, for each, how its value is read and checked,
// what it does and the line it fails with. The whole command line is read
// against it before anything acts; the settings are then checked in
// command-line order on the loaded environment with its saves held, and
// only when every one of them passes are they stored, one step each.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot.h"
#include "boot/copy_switch.h"
#include "boot/env_mend.h"
#include "boot/release_floor.h"
#include "boot/values.h"
#include "cli/cli.h"
#include "cli/json_report.h"
#include "env/loaded.h"
#include "platform/signals.h"
#include "report/report.h"

namespace cli {

namespace {

enum : int {
    kHelp = 0, kVersion = 1, kShow = 2, kAutoDl = 3, kAutoBoot = 4, kPriAddr = 5, kPriFile = 6,
    kServerIp = 20, kEthIp = 22, kEthMask = 23, kEthGw = 24, kUbootVer = 25, kWifiIp = 27, kWifiMask = 28,
    kWifiGw = 29, kJson = 30, kEnvRebuild = 31, kEnvDefault = 32, kDryRun = 33, kConfirm = 34,
};

const char kShortOptions[] = "?uaelB:S:N:C:D:E:W:";

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"show", no_argument, nullptr, kShow},
    {"upfw", no_argument, nullptr, 'u'},
    {"analysis", no_argument, nullptr, 'a'},
    {"oem", no_argument, nullptr, 'e'},
    {"list", no_argument, nullptr, 'l'},
    {"bootState", required_argument, nullptr, 'B'},
    {"system", required_argument, nullptr, 'S'},
    {"sn", required_argument, nullptr, 'N'},
    {"cmdline", required_argument, nullptr, 'C'},
    {"delay", required_argument, nullptr, 'D'},
    {"auto_boot", required_argument, nullptr, kAutoBoot},
    {"auto_dl", required_argument, nullptr, kAutoDl},
    {"pri_addr", required_argument, nullptr, kPriAddr},
    {"pri_file", required_argument, nullptr, kPriFile},
    {"serverip", required_argument, nullptr, kServerIp},
    {"eth0_mac", required_argument, nullptr, 'E'},
    {"eth0_ip", required_argument, nullptr, kEthIp},
    {"eth0_mask", required_argument, nullptr, kEthMask},
    {"eth0_gw", required_argument, nullptr, kEthGw},
    {"uboot_ver", required_argument, nullptr, kUbootVer},
    {"wifi0_mac", required_argument, nullptr, 'W'},
    {"wifi0_ip", required_argument, nullptr, kWifiIp},
    {"wifi0_mask", required_argument, nullptr, kWifiMask},
    {"wifi0_gw", required_argument, nullptr, kWifiGw},
    // Beyond the usage text's rows: the machine-readable form of the reports.
    {"json", no_argument, nullptr, kJson},
    // Mending an environment whose two copies are both damaged.
    {"env_rebuild", required_argument, nullptr, kEnvRebuild},
    {"env_default", required_argument, nullptr, kEnvDefault},
    // Every check a run makes before its first change, and no change.
    {"dry-run", no_argument, nullptr, kDryRun},
    // The copies the boot lines name have started: the release floor rises
    // to them.
    {"confirm", no_argument, nullptr, kConfirm},
    {nullptr, 0, nullptr, 0},
};

struct Help {
    const char *argument;
    const char *text;
};

const Help kHelpTable[26] = {
    {"", "display this help and exit"},
    {"", "output version information and exit"},
    {"", "Show Brennvik REZAZU information "},
    {"", "Update Brennvik upgrade images"},
    {"", "Analysis Brennvik upgrade images"},
    {"", "Analysis Brennvik upgrade OEM images"},
    {"", "List upgrade image information"},
    {"state", "set boot state"},
    {"id", "Switch Brennvik System"},
    {"sn", "Update Brennvik REZAZU SN "},
    {"str", "Update Brennvik REZAZU cmdline "},
    {"digit", "Update Brennvik REZAZU bootdelay "},
    {"digit", "Update Brennvik REZAZU load linux from nandflash or no "},
    {"digit", "Update Brennvik REZAZU load linux from network or no "},
    {"hex", "Update Brennvik REZAZU pri_addr "},
    {"str", "Update Brennvik updated file name(32bytes) "},
    {"ip", "Update Brennvik REZAZU tftpd server ip "},
    {"MAC", "Update Brennvik REZAZU eth0 MAC "},
    {"ip", "Update Brennvik REZAZU eth0 lan ip "},
    {"ip", "Update Brennvik REZAZU eth0 lan mask "},
    {"ip", "Update Brennvik REZAZU eth0 lan gw "},
    {"ver", "set uboot version , eg: xx.xx.xx.xx"},
    {"MAC", "Update Brennvik REZAZU wifi0 MAC "},
    {"ip", "Update Brennvik REZAZU wifi0 ip "},
    {"ip", "Update Brennvik REZAZU wifi0 mask"},
    {"ip", "Update Brennvik REZAZU wifi0 gw "},
};

// --- The readers and rules of the values: null when the text may be used,
// else what is wrong with it; `number` gets the number read.

const char *byte_value(const char *text, unsigned long *number) { return boot::number_problem(text, 255, number); }
const char *address_value(const char *text, unsigned long *number) {
    return boot::number_problem(text, 0xFFFFFFFFul, number);
}
// A copy index of -S: 0 (the other copy), 1 or 2, as a whole number. Text
// that is none would read as 0, the swap, and reboot the recorder.
const char *switch_index(const char *text, unsigned long *number) {
    return boot::number_problem(text, 2, number) ? "Unknown fs index, please choose 1 or 2" : nullptr;
}
// --env_default's copy to boot: 1 or 2.
const char *default_index(const char *text, unsigned long *number) {
    return boot::number_problem(text, 2, number) || *number < 1 ? "Unknown fs index, please choose 1 or 2" : nullptr;
}
// A text stored as it is given: no byte that forges an entry or drives a
// terminal, and no longer than its room.
const char *serial_text(const char *text, unsigned long *) {
    const char *problem = env::value_problem(text);
    return problem ? problem : boot::serial_problem(text);
}
const char *boot_file_text(const char *text, unsigned long *) {
    const char *problem = env::value_problem(text);
    return problem ? problem : boot::length_problem(text, boot::kBootFileRoom);
}
const char *ipv4_text(const char *text, unsigned long *) { return boot::ipv4_problem(text); }
const char *mac_text(const char *text, unsigned long *) { return boot::mac_problem(text); }

// --- The actions, made on the loaded environment: each runs the setting's
// own checks and changes the environment as the setting would (a save,
// while saves are held, keeps what it would store in memory). 0 or -1.

int act_boot_state(const Request &r) { return set_boot_state(int(r.number)); }
int act_switch(const Request &r) { return boot::switch_copies(unsigned(r.number)); }
int act_serial(const Request &r) { return set_ptb_sn(r.text.c_str()); }
int act_cmdline(const Request &r) { return set_ptb_cmdline(r.text.c_str()); }
int act_delay(const Request &r) { return set_ptb_bootdelay((unsigned char)r.number); }
int act_auto_boot(const Request &r) { return set_ptb_autoboot((unsigned char)r.number); }
int act_auto_dl(const Request &r) { return set_ptb_autodownload((unsigned char)r.number); }
int act_pri_addr(const Request &r) { return set_ptb_pri_addr(unsigned(r.number)); }
int act_pri_file(const Request &r) { return set_ptb_pri_file(r.text.c_str()); }
int act_server_ip(const Request &r) { return set_ptb_tftpd_ip(r.text.c_str()); }
int act_eth_mac(const Request &r) { return set_ptb_eth_mac(0, r.text.c_str()); }
int act_eth_ip(const Request &r) { return set_ptb_eth_ip(0, r.text.c_str()); }
int act_eth_mask(const Request &r) { return set_ptb_eth_netmask(0, r.text.c_str()); }
int act_eth_gw(const Request &r) { return set_ptb_eth_gateway(0, r.text.c_str()); }
int act_uboot_ver(const Request &r) { return set_ptb_uboot_version(r.text.c_str()); }
int act_wifi_mac(const Request &r) { return set_ptb_wifi_mac(0, r.text.c_str()); }
int act_wifi_ip(const Request &r) { return set_ptb_wifi_ip(0, r.text.c_str()); }
int act_wifi_mask(const Request &r) { return set_ptb_wifi_netmask(0, r.text.c_str()); }
int act_wifi_gw(const Request &r) { return set_ptb_wifi_gateway(0, r.text.c_str()); }
int act_env_rebuild(const Request &r) { return boot::rebuild_environment(r.text.c_str()); }
int act_env_default(const Request &r) { return boot::write_default_environment(unsigned(r.number)); }
// On the environment as the settings before it on the command line leave it.
int act_confirm(const Request &) { return boot::confirm_running_copies(); }

// The reports act when their turn comes; they change nothing.
int act_help(const Request &) {
    print_usage();
    return 0;
}
int act_version(const Request &) {
    print_version_report();
    return 0;
}

}  // namespace

// What each option is: its kind, the rule its value is read by, what it
// does and the line it fails with.
const OptionRule kOptionRules[] = {
    {kHelp, OptionRule::Report, nullptr, act_help, ""},
    {kVersion, OptionRule::Report, nullptr, act_version, ""},
    {kShow, OptionRule::Report, nullptr, nullptr, ""},  // --show and --show --json: the entry point prints
    {'u', OptionRule::Image, nullptr, nullptr, ""},
    {'a', OptionRule::Image, nullptr, nullptr, ""},
    {'e', OptionRule::Image, nullptr, nullptr, ""},
    {'l', OptionRule::Image, nullptr, nullptr, ""},
    {kJson, OptionRule::Flag, nullptr, nullptr, ""},
    {kDryRun, OptionRule::Flag, nullptr, nullptr, ""},
    {'B', OptionRule::Setting, byte_value, act_boot_state, "set boot state faild.\n"},
    {'S', OptionRule::Setting, switch_index, act_switch, "switch system faild.\n"},
    {'N', OptionRule::Setting, serial_text, act_serial, "update sn faild.\n"},
    {'C', OptionRule::Setting, nullptr, act_cmdline, "update cmdline faild.\n"},
    {'D', OptionRule::Setting, byte_value, act_delay, "update bootdelay faild.\n"},
    {kAutoBoot, OptionRule::Setting, byte_value, act_auto_boot, "update auto_boot faild.\n"},
    {kAutoDl, OptionRule::Setting, byte_value, act_auto_dl, "update auto_dl faild.\n"},
    {kPriAddr, OptionRule::Setting, address_value, act_pri_addr, "update pri_addr faild.\n"},
    {kPriFile, OptionRule::Setting, boot_file_text, act_pri_file, "update pri_file faild.\n"},
    {kServerIp, OptionRule::Setting, ipv4_text, act_server_ip, "update tftpd ip address faild.\n"},
    {'E', OptionRule::Setting, mac_text, act_eth_mac, "update eth0 mac faild.\n"},
    {kEthIp, OptionRule::Setting, ipv4_text, act_eth_ip, "update eth0 ip address faild.\n"},
    {kEthMask, OptionRule::Setting, ipv4_text, act_eth_mask, "update eth0 netmask faild.\n"},
    {kEthGw, OptionRule::Setting, ipv4_text, act_eth_gw, "update eth0 gateway faild.\n"},
    {kUbootVer, OptionRule::Setting, nullptr, act_uboot_ver, "update uboot version faild.\n"},
    {'W', OptionRule::Setting, mac_text, act_wifi_mac, "update wifi0 mac faild.\n"},
    {kWifiIp, OptionRule::Setting, ipv4_text, act_wifi_ip, "update wifi0 ip address faild.\n"},
    {kWifiMask, OptionRule::Setting, ipv4_text, act_wifi_mask, "update wifi0 netmask faild.\n"},
    {kWifiGw, OptionRule::Setting, ipv4_text, act_wifi_gw, "update wifi0 gateway faild.\n"},
    {kEnvRebuild, OptionRule::Setting, nullptr, act_env_rebuild, "rebuild environment faild.\n"},
    {kEnvDefault, OptionRule::Setting, default_index, act_env_default, "write default environment faild.\n"},
    {kConfirm, OptionRule::Setting, nullptr, act_confirm, "confirm faild.\n"},
};

std::string option_name(int code) {
    for (const struct option *o = kLongOptions; o->name; ++o)
        if (o->val == code) return std::string("--") + o->name;
    return "?";
}

bool OptionRule::is(int option) const { return code == option; }

bool CommandLine::shows() const {
    for (const Request &r : requests)
        if (r.rule->code == kShow) return true;
    return false;
}

bool CommandLine::has_settings() const {
    for (const Request &r : requests)
        if (r.rule->kind == OptionRule::Setting) return true;
    return false;
}

bool CommandLine::may_change_recorder() const { return has_settings() || upfw || analysis || oem; }

bool OptionRule::shows_report() const { return code == kShow; }

void print_switch_waits_for_next_boot(const char *why) {
    fflush(stdout);
    fprintf(stderr, "Not rebooted: %s; the switch takes effect at the next boot\n", why);
}

void print_usage() {
    printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n");
    for (int i = 0; i < 26; ++i) {
        const int value = kLongOptions[i].val;
        if ((value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z'))
            printf("-%c ", value);
        else
            printf("   ");
        printf("--%s", kLongOptions[i].name);
        if (kHelpTable[i].argument[0]) printf(" [%s]", kHelpTable[i].argument);
        printf("\t%s\n", kHelpTable[i].text);
    }
    printf("\n");
}

int read_command_line(int argc, char **argv, CommandLine *line) {
    *line = CommandLine{};
    // A dry run is one from its start, whatever on the line is refused: a
    // first silent pass finds it.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) line->dry_run |= c == kDryRun;
    optind = 0;
    opterr = 1;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        const OptionRule *rule = nullptr;
        for (const OptionRule &r : kOptionRules)
            if (r.code == c) rule = &r;
        if (!rule) {
            // An unknown option, or one without its value: getopt_long has
            // said which.
            fprintf(stderr, "Error: Unknow option\n");
            print_usage();
            return -1;
        }
        switch (c) {
        case 'u': line->upfw = true; continue;
        case 'a': line->analysis = true; continue;
        case 'e': line->oem = true; continue;
        case 'l': line->list = true; continue;
        case kJson: line->json = true; continue;
        case kDryRun: line->dry_run = true; continue;
        default: break;
        }
        Request request;
        request.rule = rule;
        if (optarg) request.text = optarg;
        if (rule->read) {
            if (const char *problem = rule->read(optarg, &request.number)) {
                fflush(stdout);
                fprintf(stderr, "%s \"%s\" refused: %s\n", option_name(c).c_str(), env::escaped(optarg).c_str(),
                        problem);
                fputs(rule->failure, stderr);
                print_usage();
                return -1;
            }
        }
        line->requests.push_back(request);
    }
    const int operands = argc - optind;
    if (operands > 1) {
        fprintf(stderr, "Only one image may be named; the command line names %d:", operands);
        for (int i = optind; i < argc; ++i) fprintf(stderr, " %s", argv[i]);
        fputc('\n', stderr);
        print_usage();
        return -1;
    }
    if (operands == 1) {
        if (strlen(argv[optind]) >= kImagePathRoom) {
            fprintf(stderr, "Image path too long (at most %d characters): %s\n", int(kImagePathRoom - 1),
                    argv[optind]);
            return -1;
        }
        line->image = argv[optind];
    }
    optind = 0;
    return 0;
}

namespace {

// The lines a setting prints on standard output while it is checked are
// held back until it is stored (a dry run never shows them): a setting
// refused further on would otherwise leave lines that announce changes
// nobody made. Its refusals show at once.
void hold_out(upfw_report_stream stream, const char *text, void *context) {
    if (stream == UPFW_REPORT_OUT) {
        static_cast<std::string *>(context)->append(text);
        return;
    }
    fflush(stdout);
    fputs(text, stderr);
}

// What a setting changed in the environment, for the step's line: the
// entries it added or changed, and those it dropped (a doubled entry
// counts as many times as it stands).
std::string changes_between(std::vector<std::string> before, const std::vector<std::string> &after) {
    std::string added, dropped;
    auto add = [](std::string &list, const std::string &entry) {
        list += (list.empty() ? "" : ", ") + env::escaped(entry.c_str());
    };
    for (const std::string &entry : after) {
        auto same = std::find(before.begin(), before.end(), entry);
        if (same != before.end())
            before.erase(same);
        else
            add(added, entry);
    }
    // An entry given a new value is said once, with it.
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    for (const std::string &old : before) {
        bool renewed = false;
        for (const std::string &entry : after) renewed |= name_of(entry) == name_of(old) && entry != old;
        if (!renewed) add(dropped, old);
    }
    if (dropped.empty()) return added;
    return (added.empty() ? "" : added + "; ") + "without " + dropped;
}

}  // namespace

int check_settings(const CommandLine &line, std::vector<CheckedSetting> *checked) {
    env::hold_saves(true);
    std::vector<std::string> before = env::entries();
    std::vector<uint8_t> last = env::staged_image();
    for (const Request &r : line.requests) {
        if (r.rule->kind != OptionRule::Setting) continue;
        CheckedSetting s;
        s.request = &r;
        upfw_set_reporter(hold_out, &s.lines);
        const int result = r.rule->act(r);
        upfw_set_reporter(nullptr, nullptr);
        if (result != 0) {
            // Its own lines say why.
            fputs(s.lines.c_str(), stdout);
            fflush(stdout);
            fputs(r.rule->failure, stderr);
            return -1;
        }
        std::vector<std::string> after = env::entries();
        std::vector<uint8_t> image = env::staged_image();
        if (image != last) {
            s.changes = changes_between(before, after);
            if (s.changes.empty()) s.changes = "the boot environment";  // only the order or the counter
            s.image = image;
            last = std::move(image);
        }
        before = std::move(after);
        checked->push_back(std::move(s));
    }
    return 0;
}

}  // namespace cli
