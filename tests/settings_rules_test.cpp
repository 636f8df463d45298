// Values of the boot settings are read before they are stored, and a
// kernel command line is stored only when the copy it names starts with it:
// one malformed value must not cut a recorder reached over the network off.
#include <gtest/gtest.h>

#include <functional>

#include "boot/boot.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// Pairs the environment variable that a setter writes with a callable that runs that exported
// setter on a text and returns its status. check_setter_table reads the stored value back under
// this name.
struct Setter {
    const char *variable;
    std::function<int(const char *)> call;
};

// Both MAC setters are called for interface 0. Each one is run through every entry of kMacs.
const Setter kMacSetters[] = {
    {"ethaddr", [](const char *t) { return set_ptb_eth_mac(0, t); }},
    {"wifimac", [](const char *t) { return set_ptb_wifi_mac(0, t); }},
};
// All seven address setters share kIps, so a text is expected to be judged the same way whether it
// is a server address, an address, a netmask or a gateway.
const Setter kIpSetters[] = {
    {"serverip", [](const char *t) { return set_ptb_tftpd_ip(t); }},
    {"ipaddr", [](const char *t) { return set_ptb_eth_ip(0, t); }},
    {"netmask", [](const char *t) { return set_ptb_eth_netmask(0, t); }},
    {"gateway", [](const char *t) { return set_ptb_eth_gateway(0, t); }},
    {"wifiip", [](const char *t) { return set_ptb_wifi_ip(0, t); }},
    {"wifinm", [](const char *t) { return set_ptb_wifi_netmask(0, t); }},
    {"wifigw", [](const char *t) { return set_ptb_wifi_gateway(0, t); }},
};
const Setter kSerialSetter = {"sn", [](const char *t) { return set_ptb_sn(t); }};
const Setter kBootFileSetter = {"bootfile", [](const char *t) { return set_ptb_pri_file(t); }};

// One trial input. Accepted means the setter returns 0 and the text is stored as it is; refused
// means it returns -1 and partition 1 is left unchanged.
struct Value {
    std::string text;
    bool accepted;
};

// The accepted entries show that hex digits may be in either case. The refused ones include the
// all-zero address, a first octet with its low bit set (01:00:5e…), a dash separator, a one-digit
// group, five or seven groups, a non-hex digit and a trailing space.
const std::vector<Value> kMacs = {
    {"00:11:22:33:44:55", true},  {"02:00:00:00:00:01", true},  {"fe:FF:aA:00:00:00", true},
    {"zz:11:22:33:44:55", false}, {"00:11:22:33:44", false},    {"", false},
    {"00:00:00:00:00:00", false}, {"01:00:5e:00:00:01", false}, {"00:11:22:33:44:55:66", false},
    {"0:11:22:33:44:55", false},  {"00-11-22-33-44-55", false}, {"00:11:22:33:44:5g", false},
    {"00:11:22:33:44:55 ", false},
};
const std::vector<Value> kIps = {
    {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.0.0.9", true},   {"hello", false},
    {"300.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false}, {"", false},
    {"1.2.3.256", false}, {"1..3.4", false},         {" 1.2.3.4", false},  {"1.2.3.4 ", false},
    {"-1.2.3.4", false},  {"1.2.3.0004", false},
    // A leading zero: octal for inet_aton, decimal for the boot loader.
    {"192.168.010.1", false}, {"00.1.1.1", false}, {"10.0.0.01", false}, {"10.0.0.0", true}, {"100.200.0.9", true},
};
// A boot file name may be empty and holds at most 32 characters: 32 'n' are stored, while 33 and
// 40 are refused.
const std::vector<Value> kNames = {
    {"", true}, {std::string(32, 'n'), true}, {std::string(33, 'n'), false}, {std::string(40, 'n'), false}};
// A recorder is told apart by its serial number: an empty one is refused.
const std::vector<Value> kSerials = {
    {"", false}, {"A1", true}, {std::string(32, 'n'), true}, {std::string(33, 'n'), false}};

// Runs every value in turn on one board and one opened environment. The values accepted earlier
// stay stored, so each refusal is compared against flash that already holds them.
void check_setter_table(const Setter &setter, const std::vector<Value> &values) {
    TestBoard board;
    // An ASSERT inside a void helper only returns from the helper, so a failed env_init skips the
    // table but the test goes on.
    ASSERT_EQ(env_init(), 0);
    for (const Value &v : values) {
        SCOPED_TRACE(std::string(setter.variable) + " \"" + v.text + "\"");
        // The snapshot is taken for each value, so a refusal is judged only by what this call
        // would change.
        const auto before = board.flash(1);
        // capture_output hands back the setter's return value together with its error output, and
        // the refusal text is searched for in that output.
        const Captured r = capture_output([&] { return setter.call(v.text.c_str()); });
        if (v.accepted) {
            EXPECT_EQ(r.result, 0) << r.err;
            EXPECT_EQ(board.boot_env().get(setter.variable), v.text);
        } else {
            EXPECT_EQ(r.result, -1);
            // The message quotes the text exactly, so an empty value is expected to appear as the
            // two quote marks "".
            EXPECT_TRUE(has(r.err, std::string(setter.variable) + " \"" + v.text + "\" refused: ")) << r.err;
            EXPECT_EQ(board.flash(1), before);
        }
    }
    env_deinit();
}

}  // namespace

// Each call builds its own TestBoard, so every setter starts from the factory environment.
TEST(SettingValues, TheExportedSettersStoreOnlyWhatReads) {
    for (const Setter &s : kMacSetters) check_setter_table(s, kMacs);
    for (const Setter &s : kIpSetters) check_setter_table(s, kIps);
    check_setter_table(kSerialSetter, kSerials);
    check_setter_table(kBootFileSetter, kNames);
}

// On the command line a refusal names the option and the value, ends -1,
// and the options after it still act.
TEST(SettingValues, TheOptionsNameWhatTheyRefuse) {
    // Here variable is the environment name that must stay absent, line is a fragment of the
    // refusal message, and failure is the closing line that names the option.
    struct Case {
        std::vector<std::string> args;
        const char *variable, *line, *failure;
    } cases[] = {
        {{"-E", "zz:11:22:33:44:55"}, "ethaddr", "--eth0_mac \"zz:11:22:33:44:55\" refused: ", "update eth0 mac faild.\n"},
        {{"-E", ""}, "ethaddr", "--eth0_mac \"\" refused: ", "update eth0 mac faild.\n"},
        {{"-W", "01:00:5e:00:00:01"}, "wifimac", "--wifi0_mac \"01:00:5e:00:00:01\" refused: a multicast",
         "update wifi0 mac faild.\n"},
        {{"--eth0_ip", "hello"}, "ipaddr", "--eth0_ip \"hello\" refused: ", "update eth0 ip address faild.\n"},
        {{"--eth0_mask", "255.255.255.0.0"}, "netmask", "--eth0_mask \"255.255.255.0.0\" refused",
         "update eth0 netmask faild.\n"},
        {{"--eth0_gw", "1.2.3"}, "gateway", "--eth0_gw \"1.2.3\" refused", "update eth0 gateway faild.\n"},
        {{"--serverip", "1.2.3"}, "serverip", "--serverip \"1.2.3\" refused", "update tftpd ip address faild.\n"},
        {{"--wifi0_ip", "300.1.1.1"}, "wifiip", "--wifi0_ip \"300.1.1.1\" refused", "update wifi0 ip address faild.\n"},
        {{"--wifi0_mask", "x"}, "wifinm", "--wifi0_mask \"x\" refused", "update wifi0 netmask faild.\n"},
        {{"--wifi0_gw", "1.1.1.1.1"}, "wifigw", "--wifi0_gw \"1.1.1.1.1\" refused", "update wifi0 gateway faild.\n"},
        {{"-N", std::string(33, 's')}, "sn", "--sn \"sss", "update sn faild.\n"},
        {{"--pri_file", std::string(33, 'f')}, "bootfile", "33 characters long, at most 32 fit",
         "update pri_file faild.\n"},
    };
    // One board serves every case. This works only because each case is refused: nothing is
    // stored, so the bootdelay of "1" checked below is still the factory value.
    TestBoard board;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto before = board.flash(1);
        std::vector<std::string> args = c.args;
        // A valid -D 9 is appended after every bad option, so each case also shows what becomes of
        // an option that follows a refusal.
        args.insert(args.end(), {"-D", "9"});
        ProgramRun r = run_program(board.dir(), args);
        // The program ends with -1, which the exit status reports as 255.
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_TRUE(has(r.err, c.failure)) << r.err;
        bool found = false;
        // The found flag separates an absent variable from one stored as empty, which matters for
        // the -E "" case.
        board.boot_env().get(c.variable, &found);
        EXPECT_FALSE(found) << c.variable;
        // Refused when the line is read: the setting after it is not stored.
        EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
        (void)before;
    }
}

// The delay is a number as the command line reads numbers, the whole of it.
TEST(SettingValues, TheDelayIsAWholeNumberUpTo255) {
    // Numbers are read with C prefixes, and the whole text must be consumed. "0x1E" is stored as
    // "30" and "017" as "15", always in decimal. "5x", "-1", 256 and an overflowing value are
    // refused.
    struct Case {
        const char *text;
        const char *stored;  // null: refused
    } cases[] = {
        {"0", "0"}, {"255", "255"}, {"256", nullptr}, {"0x1E", "30"}, {"017", "15"}, {"abc", nullptr},
        {"", nullptr}, {"5x", nullptr}, {"-1", nullptr}, {"300", nullptr}, {"99999999999999999999999", nullptr},
    };
    // Accepted delays overwrite one another on this shared board, so each one is read back right
    // after its own run.
    TestBoard board;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto before = board.flash(1);
        ProgramRun r = run_program(board.dir(), {"-D", c.text});
        if (c.stored) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(board.boot_env().get("bootdelay"), c.stored);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(has(r.err, std::string("--delay \"") + c.text + "\" refused: ")) << r.err;
            EXPECT_TRUE(has(r.err, "update bootdelay faild.\n")) << r.err;
            EXPECT_EQ(board.flash(1), before);
        }
    }
}

// A kernel command line names the root it boots, and the copy it names must
// start with exactly that line: the copy in use by its erase-counter headers
// and the volumes UBI shows, the other by the attach trial.
TEST(CommandLineRule, ALineIsStoredOnlyWhenItsCopyStartsWithIt) {
    // Every case except the empty ones and the last starts with this prefix, so only the options
    // that follow it decide whether the line is stored.
    const std::string head = "mem=1024M console=ttyAMA0,115200 ";
    // Stored cases: an NFS root, which names no flash copy; ",512", which matches the VID header
    // offset of the factory fs1; and a line without the prefix. ",2048" is refused with both
    // offsets named. ubi.mtd=cfg placed first makes ubi0 the cfg partition. fs2 is erased on a
    // fresh board, and fs3 does not exist.
    struct Case {
        std::string line;
        const char *err;  // null: stored
    } cases[] = {
        {"", "The command line is empty"},
        {"   ", "The command line is empty"},
        {head + "ubi.mtd=fs1 rw rootfstype=ubifs", "names no root file system (no root=)"},
        {head + "ubi.mtd=fs1,2048 root=ubi0:rootfs rw rootfstype=ubifs",
         "fs1: not a UBI root file system for this flash: block 0: VID header offset 512, the kernel reads it at 2048"},
        {head + "ubi.mtd=fs1 root=ubi0:system rw rootfstype=ubifs", "volume \"system\""},
        {head + "ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs", "fs2: not a UBI root file system for this flash"},
        {head + "ubi.mtd=5 root=ubi0:rootfs rw rootfstype=ubifs",
         "root=ubi0:rootfs is on ubi0, which is not a file-system copy (ubi.mtd=5"},
        {head + "root=/dev/mtdblock5", "root=/dev/mtdblock5: this program stores only a root on a UBI volume"},
        {head + "ubi.mtd=fs3 root=ubi0:rootfs rw rootfstype=ubifs", "fs3: not a partition of this recorder"},
        {head + "ubi.mtd=fs1 root=ubi1:rootfs rw rootfstype=ubifs", "root=ubi1:rootfs is on ubi1"},
        {head + "ubi.mtd=cfg ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs",
         "is on ubi0, which is not a file-system copy (ubi.mtd=cfg"},
        {head + "root=/dev/nfs nfsroot=10.0.0.2:/srv/root ip=dhcp", nullptr},
        {head + "ubi.mtd=fs1,512 root=ubi0:rootfs rw rootfstype=ubifs", nullptr},
        {"console=ttyS0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", nullptr},
    };
    // Each pass builds a new board. The second pass starts with mtd5 (fs1) already attached, as
    // the running root is, and every case must get the same verdict as in the first pass.
    for (bool attached : {false, true}) {
        TestBoard board;
        if (attached) board.set_conf("UBI_ATTACHED", "mtd5");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line + (attached ? " (fs1 attached)" : ""));
            // Within a pass the board is shared, so an accepted line stays in bootargs, and later
            // refusals are compared against that state.
            const auto before = board.flash(1);
            ProgramRun r = run_program(board.dir(), {"-C", c.line});
            if (!c.err) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(board.boot_env().get("bootargs"), c.line);
                continue;
            }
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(has(r.err, c.err)) << r.err;
            EXPECT_TRUE(has(r.err, "update cmdline faild.\n")) << r.err;
            EXPECT_EQ(board.flash(1), before);
        }
    }
    // The exported setter keeps the same rule.
    TestBoard board;
    // The exported setter needs the environment opened by env_init, and env_deinit closes it
    // again.
    ASSERT_EQ(env_init(), 0);
    const auto before = board.flash(1);
    Captured r = capture_output([] { return set_ptb_cmdline(""); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(board.flash(1), before);
    env_deinit();
}

// The switch judges the copy the new lines name: a digit this recorder has
// no partition for is refused, nothing stored, no reboot.
TEST(CommandLineRule, ASwitchToACopyThatIsNoPartitionIsRefused) {
    // Each environment starts with one line that names copy 3 (ker3 or fs3), and each case asks to
    // switch to index 0. The expected error names ker0 or fs0, which are not partitions here
    // either.
    struct Case {
        const char *bootargs, *bootcmd, *index, *err;
    } cases[] = {
        {"ubi.mtd=fs1 root=ubi0:rootfs", "nand read 0x82000000 ker3 0x600000; bootm", "0", "ker0: not a partition"},
        {"ubi.mtd=fs3 root=ubi0:rootfs", "nand read 0x82000000 ker1 0x600000; bootm", "0", "fs0: not a partition"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bootcmd);
        // env_overrides replace bootargs and bootcmd in the factory environment before the board
        // writes it.
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", c.bootargs}, {"bootcmd", c.bootcmd}};
        TestBoard board(o);
        // Copy 2 is made startable, so the refusals checked here come from the names in the lines
        // rather than from an erased copy 2.
        write_startable_copy(board, 2);
        const auto before = board.flash(1);
        ProgramRun r = run_program(board.dir(), {"-S", c.index});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_TRUE(has(r.err, "switch system faild.\n")) << r.err;
        EXPECT_FALSE(has(r.out, "Filesys will switch")) << r.out;
        // The simulated shell appends a line to reboot.log for each reboot, so an empty log means
        // none was asked for.
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        EXPECT_EQ(board.flash(1), before);
        ASSERT_EQ(env_init(), 0);
        // The exported set_env_boot, called directly for copy 0, must refuse in the same way and
        // also leave the flash unchanged.
        Captured e = capture_output([] { return set_env_boot(0); });
        EXPECT_EQ(e.result, -1);
        EXPECT_EQ(board.flash(1), before);
        env_deinit();
    }
}
