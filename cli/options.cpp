// The options: each one acts the moment it is reached, in command-line
// order; the image actions only raise flags for the entry point.
#include <getopt.h>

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

}  // namespace

unsigned long read_number(const char *text) { return strtoul(text, nullptr, 0); }

namespace {

// Reads the whole command line as getopt_long will (non-option words moved
// to the end of argv), without its diagnostics and without acting on
// anything: `seen` hears every value it returns. Returns the number of
// words that are not options.
template <typename Seen>
int scan_command_line(int argc, char **argv, Seen seen) {
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) seen(c);
    const int operands = argc - optind;
    opterr = 1;
    optind = 0;
    return operands;
}

}  // namespace

int count_operands(int argc, char **argv, const char **last, bool *unknown_option) {
    bool unknown = false;
    const int count = scan_command_line(argc, argv, [&](int c) { unknown |= c == '?'; });
    if (unknown_option) *unknown_option = unknown;
    *last = count > 0 ? argv[argc - 1] : nullptr;
    return count;
}

int refuse_more_than_one_image(int argc, char **argv) {
    const char *last = nullptr;
    bool unknown_option = false;
    const int operands = count_operands(argc, argv, &last, &unknown_option);
    // An unrecognised option ends the run with its own message first.
    if (unknown_option || operands < 2) return 0;
    fprintf(stderr, "Only one image may be named; the command line names %d:", operands);
    for (int i = argc - operands; i < argc; ++i) fprintf(stderr, " %s", argv[i]);
    fputc('\n', stderr);
    print_usage();
    return -1;
}

namespace {

// Whether --json stands anywhere on the command line: it changes how the
// reports reached before it print, too.
bool json_requested(int argc, char **argv) {
    bool json = false;
    scan_command_line(argc, argv, [&](int c) { json |= c == kJson; });
    return json;
}

}  // namespace

bool dry_run_requested(int argc, char **argv) {
    bool dry = false;
    scan_command_line(argc, argv, [&](int c) { dry |= c == kDryRun; });
    return dry;
}

namespace {

// An option that stores a boot setting when it is reached.
bool is_setting(int c) {
    return c != kHelp && c != kVersion && c != kShow && c != 'u' && c != 'a' && c != 'e' && c != 'l' &&
           c != kJson && c != kDryRun && c != '?';
}

}  // namespace

bool may_change_recorder(int argc, char **argv) {
    bool changes = false;
    scan_command_line(argc, argv, [&](int c) { changes |= is_setting(c) || c == 'u' || c == 'a' || c == 'e'; });
    return changes;
}

namespace {

// -S takes a copy index 0, 1 or 2 as a whole number; text that is none
// (which would read as 0, the swap, and reboot the recorder) is refused as
// an unknown index is. The switch is stored here; the reboot waits until
// the run has done everything else (the entry point).
int switch_system(const char *text, Actions *actions) {
    char *end = nullptr;
    const unsigned long index = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 0) : 0;
    if (!end || *end != '\0' || index > 2) {
        fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    if (boot::switch_copies(unsigned(index)) != 0) return -1;
    actions->reboot = true;
    return 0;
}

// "--name" of an option's value.
std::string option_name(int c) {
    for (const struct option *o = kLongOptions; o->name; ++o)
        if (o->val == c) return std::string("--") + o->name;
    return "?";
}

// A stop asked for between two settings: the settings after it are not
// stored, and the lines say which were. The rest of the command line is
// read without acting on it, for the list of those left undone.
[[noreturn]] void stop_settings(int argc, char **argv, int next, const std::string &stored, const Actions &actions) {
    std::string undone = option_name(next);
    bool image_actions = actions.upfw || actions.analysis || actions.oem || actions.list;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (is_setting(c)) undone += " " + option_name(c);
        image_actions |= c == 'u' || c == 'a' || c == 'e' || c == 'l';
    }
    fflush(stdout);
    fprintf(stderr, "Stopped on request before %s\n", option_name(next).c_str());
    fprintf(stderr, "Stored: %s\n", stored.empty() ? "nothing" : stored.c_str());
    fprintf(stderr, "Not stored: %s\n", undone.c_str());
    if (image_actions) fprintf(stderr, "Not run: the image actions\n");
    if (actions.reboot) print_switch_waits_for_next_boot("a stop was asked for");
    exit(-1);
}

// A value refused before its setting is called, with a line naming the
// option and the value: true then.
bool refused(int c, const char *problem) {
    if (!problem) return false;
    fprintf(stderr, "%s \"%s\" refused: %s\n", option_name(c).c_str(), env::escaped(optarg).c_str(), problem);
    return true;
}

// A text stored as it is given: no byte that forges an entry or drives a
// terminal, and no longer than `room`.
const char *text_problem(const char *text, size_t room) {
    const char *problem = env::value_problem(text);
    return problem ? problem : boot::length_problem(text, room);
}

// --env_default takes the copy to boot, 1 or 2, as a whole number.
int default_environment(const char *text) {
    char *end = nullptr;
    const unsigned long index = text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 0) : 0;
    if (!end || *end != '\0' || index < 1 || index > 2) {
        fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    return boot::write_default_environment(unsigned(index));
}

}  // namespace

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

int parse_command_line(int argc, char **argv, Actions *actions) {
    const char *operand = nullptr;
    bool unknown_option = false;
    const int operands = count_operands(argc, argv, &operand, &unknown_option);
    // An unrecognised option ends the run with the usage text before any
    // image is opened, so the path is not what is wrong with that line.
    if (!unknown_option && operands == 1 && strlen(operand) >= kImagePathRoom) {
        fprintf(stderr, "Image path too long (at most %d characters): %s\n", int(kImagePathRoom - 1), operand);
        return -1;
    }

    actions->json = json_requested(argc, argv);
    bool error = false;
    int c;
    // The settings stored so far, for the lines of a run that stops.
    std::string stored;
    // Runs one setting; on failure prints its message and returns false.
    auto applied = [&](int result, const char *failure) {
        if (result == 0) {
            stored += (stored.empty() ? "" : " ") + option_name(c);
            return true;
        }
        fprintf(stderr, "%s", failure);
        return false;
    };
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        // Each setting is one save of the environment; from the first one
        // on, a signal waits for the save to end, and a stop asked for
        // meanwhile ends the run before the next one.
        if (is_setting(c)) {
            platform::hold_stop_signals();
            if (platform::stop_signal_pending()) stop_settings(argc, argv, c, stored, *actions);
        }
        switch (c) {
        case kHelp: print_usage(); break;
        case kVersion: print_version_report(); break;
        case kShow:
            if (actions->json)
                actions->report_failed |= json::print_show() != 0;
            else
                display_info();
            break;
        case 'u': actions->upfw = true; break;
        case 'a': actions->analysis = true; break;
        case 'e': actions->oem = true; break;
        case 'l': actions->list = true; break;
        case 'B': error |= !applied(set_boot_state(int(read_number(optarg))), "set boot state faild.\n"); break;
        case 'S': error |= !applied(switch_system(optarg, actions), "switch system faild.\n"); break;
        case 'N':
            error |= !applied(refused(c, text_problem(optarg, boot::kSerialNumberRoom)) ? -1 : set_ptb_sn(optarg),
                              "update sn faild.\n");
            break;
        case 'C':
            error |= !applied(set_ptb_cmdline(optarg), "update cmdline faild.\n");
            break;
        case 'D': {
            unsigned char delay = 0;
            error |= !applied(refused(c, boot::delay_problem(optarg, &delay)) ? -1 : set_ptb_bootdelay(delay),
                              "update bootdelay faild.\n");
            break;
        }
        case kAutoBoot:
            error |= !applied(set_ptb_autoboot((unsigned char)(read_number(optarg) % 256)), "update auto_boot faild.\n");
            break;
        case kAutoDl:
            error |= !applied(set_ptb_autodownload((unsigned char)(read_number(optarg) % 256)), "update auto_dl faild.\n");
            break;
        case kPriAddr:
            error |= !applied(set_ptb_pri_addr(unsigned(read_number(optarg))), "update pri_addr faild.\n");
            break;
        case kPriFile:
            error |= !applied(refused(c, text_problem(optarg, boot::kBootFileRoom)) ? -1 : set_ptb_pri_file(optarg),
                              "update pri_file faild.\n");
            break;
        case kServerIp:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_tftpd_ip(optarg),
                              "update tftpd ip address faild.\n");
            break;
        case 'E':
            error |= !applied(refused(c, boot::mac_problem(optarg)) ? -1 : set_ptb_eth_mac(0, optarg),
                              "update eth0 mac faild.\n");
            break;
        case kEthIp:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_eth_ip(0, optarg),
                              "update eth0 ip address faild.\n");
            break;
        case kEthMask:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_eth_netmask(0, optarg),
                              "update eth0 netmask faild.\n");
            break;
        case kEthGw:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_eth_gateway(0, optarg),
                              "update eth0 gateway faild.\n");
            break;
        case kUbootVer: error |= !applied(set_ptb_uboot_version(optarg), "update uboot version faild.\n"); break;
        case 'W':
            error |= !applied(refused(c, boot::mac_problem(optarg)) ? -1 : set_ptb_wifi_mac(0, optarg),
                              "update wifi0 mac faild.\n");
            break;
        case kWifiIp:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_wifi_ip(0, optarg),
                              "update wifi0 ip address faild.\n");
            break;
        case kWifiMask:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_wifi_netmask(0, optarg),
                              "update wifi0 netmask faild.\n");
            break;
        case kWifiGw:
            error |= !applied(refused(c, boot::ipv4_problem(optarg)) ? -1 : set_ptb_wifi_gateway(0, optarg),
                              "update wifi0 gateway faild.\n");
            break;
        case kEnvRebuild:
            error |= !applied(boot::rebuild_environment(optarg), "rebuild environment faild.\n");
            break;
        case kEnvDefault:
            error |= !applied(default_environment(optarg), "write default environment faild.\n");
            break;
        // On the environment this run loaded under its lock, after the
        // settings before it on the command line.
        case kConfirm: error |= !applied(boot::confirm_running_copies(), "confirm faild.\n"); break;
        case '?':
            fprintf(stderr, "Error: Unknow option\n");
            error = true;
            goto done;
        default: break;
        }
    }
done:
    if (error) {
        if (actions->reboot) print_switch_waits_for_next_boot("an option failed");
        print_usage();
        return -1;
    }
    if (argc - optind == 1) snprintf(actions->upfw_file, sizeof actions->upfw_file, "%s", argv[optind]);
    return 0;
}

}  // namespace cli
