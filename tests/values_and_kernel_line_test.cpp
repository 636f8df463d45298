// Values are read whole before they are stored, and a kernel command line
// is stored only when the kernel can boot with it as the kernel reads it:
// a word read as 0, an octet read two ways, a root the kernel cannot mount
// or too little memory for an update each leave a recorder the field cannot
// reach again.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/boot.h"
#include "boot/values.h"
#include "engine/engine.h"
#include "env/env.h"
#include "startable/startable.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const std::string kHead = "console=ttyAMA0,115200 ";
const std::string kUbiRoot = "ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";

}  // namespace

// A number is the whole text: decimal, 0x hexadecimal, leading-zero octal.
TEST(NumberValues, AreReadWholeOrRefused) {
    struct Case {
        const char *text;
        unsigned long max;
        long long value;       // -1: refused
        const char *problem;   // part of the reason of a refusal
    } cases[] = {
        {"0", 255, 0, nullptr},
        {"255", 255, 255, nullptr},
        {"0x1E", 255, 30, nullptr},
        {"0XfF", 255, 255, nullptr},
        {"017", 255, 15, nullptr},
        {"4294967295", 0xFFFFFFFFul, 0xFFFFFFFFll, nullptr},
        {"0x80000000", 0xFFFFFFFFul, 0x80000000ll, nullptr},
        // A word was read as 0: "-B one" set the state to None.
        {"one", 255, -1, "not a number"},
        {"yes", 255, -1, "not a number"},
        {"Done", 255, -1, "not a number"},
        {"", 255, -1, "empty"},
        {"5x", 255, -1, "characters follow the digits"},
        {"0x", 255, -1, "characters follow the digits"},
        {"1 ", 255, -1, "characters follow the digits"},
        {" 1", 255, -1, "not a number"},
        {"-1", 255, -1, "not a number"},
        {"+1", 255, -1, "not a number"},
        {"08", 255, -1, "octal"},
        {"0779", 4096, -1, "octal"},
        {"256", 255, -1, "more than 255"},
        {"4294967296", 0xFFFFFFFFul, -1, "more than 4294967295"},
        {"99999999999999999999999", 255, -1, "more than 255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long value = 12345;
        const char *problem = boot::number_problem(c.text, c.max, &value);
        if (c.value >= 0) {
            EXPECT_EQ(problem, nullptr) << problem;
            EXPECT_EQ((long long)value, c.value);
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_TRUE(has(problem, c.problem)) << problem;
            EXPECT_EQ(value, 12345u);  // untouched
        }
    }
    unsigned long value = 0;
    EXPECT_NE(boot::number_problem(nullptr, 255, &value), nullptr);
    // The delay reads the same way.
    unsigned char delay = 7;
    EXPECT_EQ(boot::delay_problem("0x10", &delay), nullptr);
    EXPECT_EQ(delay, 16);
    EXPECT_NE(boot::delay_problem("Done", &delay), nullptr);
    EXPECT_EQ(delay, 16);
}

// An octet with a leading zero is read as decimal by the boot loader and as
// octal by inet_aton: it is refused, and the reason says so.
TEST(NumberValues, AnOctetWithALeadingZeroIsRefused) {
    for (const char *text : {"192.168.010.1", "00.0.0.0", "1.2.3.09"}) {
        SCOPED_TRACE(text);
        const char *problem = boot::ipv4_problem(text);
        ASSERT_NE(problem, nullptr);
        EXPECT_TRUE(has(problem, "leading zero")) << problem;
        EXPECT_TRUE(has(problem, "octal")) << problem;
    }
    EXPECT_EQ(boot::ipv4_problem("192.168.0.1"), nullptr);
    EXPECT_EQ(boot::ipv4_problem("0.0.0.0"), nullptr);

    TestBoard board;
    const auto before = board.flash(1);
    ProgramRun r = run_program(board.dir(), {"--eth0_ip", "192.168.010.1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "--eth0_ip \"192.168.010.1\" refused: a number with a leading zero")) << r.err;
    EXPECT_EQ(board.flash(1), before);
}

// An empty serial number is refused, on the command line and from C; a
// serial number that fits is stored.
TEST(NumberValues, AnEmptySerialNumberIsRefused) {
    EXPECT_NE(boot::serial_problem(""), nullptr);
    EXPECT_NE(boot::serial_problem(std::string(33, 's').c_str()), nullptr);
    EXPECT_NE(boot::serial_problem(nullptr), nullptr);
    EXPECT_EQ(boot::serial_problem("SN0001"), nullptr);

    TestBoard board;
    run_program(board.dir(), {"-N", "SN0001"});
    ASSERT_EQ(board.boot_env().get("sn"), "SN0001");
    const auto before = board.flash(1);
    ProgramRun r = run_program(board.dir(), {"-N", ""});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "update sn faild.\n")) << r.err;
    EXPECT_EQ(board.flash(1), before);
    EXPECT_EQ(board.boot_env().get("sn"), "SN0001");
}

// The command line read as the kernel reads it, without the copies: each
// line with the rule that refuses it (null: it boots).
TEST(KernelLine, IsJudgedAsTheKernelReadsIt) {
    struct Case {
        std::string line;
        const char *refusal;
    } cases[] = {
        // The lines this program and its installations store.
        {"mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs", nullptr},
        {"mem=2048M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs vmalloc=1024M", nullptr},
        {"mem=1224M " + kHead + kUbiRoot + " vmalloc=1024M", nullptr},
        {"mem=128M " + kHead + kUbiRoot, nullptr},
        {"mem=148M " + kHead + kUbiRoot, nullptr},
        {"mem=256M " + kHead + kUbiRoot, nullptr},
        {kHead + kUbiRoot, nullptr},  // no mem=: the boot loader's memory
        {kHead + "root=/dev/nfs nfsroot=10.0.0.2:/srv/root ip=dhcp", nullptr},
        {kHead + "root=/dev/nfs mem=512M", nullptr},
        // The root forms UBIFS reads.
        {kHead + "ubi.mtd=fs1 root=ubi:rootfs rootfstype=ubifs", nullptr},
        {kHead + "ubi.mtd=fs1 root=ubi0!rootfs rootfstype=ubifs", nullptr},
        {kHead + "ubi.mtd=fs1 root=ubi0_0 rootfstype=ubifs", nullptr},
        {kHead + "ubi.mtd=cfg ubi.mtd=fs2 root=ubi1:rootfs rootfstype=ubifs", nullptr},
        {kHead + "ubi.mtd=fs1,2048 root=ubi0:rootfs rootfstype=ubifs", nullptr},
        {kHead + "ubi.mtd=fs1,2KiB root=ubi0:rootfs rootfstype=ubifs", nullptr},
        {kHead + "root=/dev/mtdblock5 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", nullptr},  // the last counts
        // Memory: sizes as memparse reads them, several adding up.
        {"mem=0x8000000 " + kHead + kUbiRoot, nullptr},
        {"mem=131072k " + kHead + kUbiRoot, nullptr},
        {"mem=1G " + kHead + kUbiRoot, nullptr},
        {"mem=64M mem=64M@0x90000000 " + kHead + kUbiRoot, nullptr},
        {"mem=0200M " + kHead + kUbiRoot, nullptr},  // octal: 128M
        {"mem=10M " + kHead + kUbiRoot, "mem= gives the kernel 10M of memory, less than the 128M"},
        {"mem=127M " + kHead + kUbiRoot, "less than the 128M"},
        {"mem=0100M " + kHead + kUbiRoot, "gives the kernel 64M"},
        {"mem=128 " + kHead + kUbiRoot, "gives the kernel 128 bytes"},
        {"mem=64M mem=63M@0x90000000 " + kHead + kUbiRoot, "gives the kernel 127M"},
        {"mem= " + kHead + kUbiRoot, "mem=: not a size the kernel reads"},
        {"mem=M " + kHead + kUbiRoot, "mem=M: not a size"},
        {"mem=big " + kHead + kUbiRoot, "mem=big: not a size"},
        {"mem=128MB " + kHead + kUbiRoot, "mem=128MB: not a size"},
        {"mem=128M@ " + kHead + kUbiRoot, "mem=128M@: not a size"},
        {"mem=128M@1M@2M " + kHead + kUbiRoot, "not a size"},
        {"mem=99999999999999999999G " + kHead + kUbiRoot, "not a size"},
        {"mem=99999999999G " + kHead + kUbiRoot, "not a size"},
        // The root.
        {"mem=1024M " + kHead, "names no root file system (no root=)"},
        {kHead + "root=/dev/mtdblock5", "root=/dev/mtdblock5: this program stores only a root on a UBI volume"},
        {kHead + "ubi.mtd=fs1 root=/dev/mtdblock5 rootfstype=ubifs", "root=/dev/mtdblock5: this program stores"},
        {kHead + "root=10.0.0.2:/srv/root", "root=10.0.0.2:/srv/root: this program stores"},
        {kHead + "root=", "root=: this program stores"},
        {kHead + "ubi.mtd=fs1 root=ubi0 rootfstype=ubifs", "root=ubi0: this program stores"},
        {kHead + "ubi.mtd=fs1 root=ubi0: rootfstype=ubifs", "root=ubi0:: this program stores"},
        {kHead + "ubi.mtd=fs1 root=ubi0_x rootfstype=ubifs", "root=ubi0_x: this program stores"},
        {kHead + "ubi.mtd=fs1 root=/dev/ubi0_0 rootfstype=ubifs", "root=/dev/ubi0_0: this program stores"},
        {kHead + "ubi.mtd=fs1 root=ubi1:rootfs rootfstype=ubifs", "root=ubi1:rootfs is on ubi1, which the line does "
                                                                  "not attach"},
        {kHead + "root=ubi0:rootfs rootfstype=ubifs", "is on ubi0, which the line does not attach"},
        {kHead + "ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs", "which is not a file-system copy (ubi.mtd=5"},
        {kHead + "ubi.mtd=fs1 ubi.mtd=cfg root=ubi1:rootfs rootfstype=ubifs", "not a file-system copy (ubi.mtd=cfg"},
        {kHead + "ubi.mtd=fs1,x root=ubi0:rootfs rootfstype=ubifs", "ubi.mtd=fs1,x: not an MTD device"},
        {kHead + "ubi.mtd=fs1,2048,20,3 root=ubi0:rootfs rootfstype=ubifs", "a UBI device number is given"},
        // The file system of a UBI root.
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs", "the kernel mounts only with rootfstype=ubifs (none is given)"},
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubfs", "only with rootfstype=ubifs (rootfstype=ubfs)"},
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ext4", "only with rootfstype=ubifs (rootfstype=ext4)"},
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs rootfstype=ext4", "(rootfstype=ext4)"},
        // Words the kernel reads otherwise than a split at blanks.
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs x=\"a mem=1M\"", "a quoted text with blanks"},
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs x=\"a\tb", "a quoted text with blanks"},
        {kHead + "ubi.mtd=fs1 root=\"ubi0:rootfs\" rootfstype=ubifs", "root=\"ubi0:rootfs\": a quoted value"},
        {"mem=\"64M\" " + kHead + kUbiRoot, "mem=\"64M\": a quoted value"},
        {kHead + kUbiRoot + " \"root=/dev/mtdblock5\"", "\"root=/dev/mtdblock5\": a quoted value"},
        {kHead + kUbiRoot + " note=\"a\\b\"\tx", nullptr},
        {kHead + "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs -- mem=1M", "\"--\""},
        {"mem=10M\t" + kHead + kUbiRoot, "gives the kernel 10M"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const status::Status s = startable::judge_kernel_line(c.line.c_str());
        if (!c.refusal) {
            EXPECT_TRUE(s.ok()) << s.cause();
        } else {
            EXPECT_FALSE(s.ok());
            EXPECT_TRUE(has(s.cause(), c.refusal)) << s.cause();
        }
    }
    EXPECT_FALSE(startable::judge_kernel_line(nullptr).ok());
    std::string copy = "x";
    EXPECT_TRUE(startable::judge_kernel_line((kHead + "ubi.mtd=cfg ubi.mtd=fs2 root=ubi1:a rootfstype=ubifs").c_str(),
                                             &copy)
                    .ok());
    EXPECT_EQ(copy, "fs2");
    EXPECT_TRUE(startable::judge_kernel_line("root=/dev/nfs", &copy).ok());
    EXPECT_EQ(copy, "");
}

// The installation's memory patches and this board's default lines boot.
TEST(KernelLine, TheInstallationsOwnLinesBoot) {
    for (const char *base : {"mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs",
                             "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs"}) {
        for (int (*patch)(char *) : {patch_bootargs_mem_1224m, patch_bootargs_mem_2048m}) {
            char line[512];
            snprintf(line, sizeof line, "%s", base);
            ASSERT_EQ(patch(line), 0);
            SCOPED_TRACE(line);
            const status::Status s = startable::judge_kernel_line(line);
            EXPECT_TRUE(s.ok()) << s.cause();
        }
    }
    for (const char *model : {"BVN4166", ""}) {
        sim::InitOptions o;
        if (*model) o.model_line = model;
        TestBoard board(o);
        SCOPED_TRACE(boot::default_boot_line());
        EXPECT_TRUE(startable::judge_kernel_line(boot::default_boot_line()).ok());
    }
}

// -C and set_ptb_cmdline refuse a line the kernel cannot boot, naming the
// rule, and store nothing; the copy it names (fs1) would start.
TEST(KernelLine, ACommandLineTheKernelCannotBootIsNotStored) {
    const struct {
        std::string line;
        const char *rule;
    } cases[] = {
        {"mem=1024M " + kHead + "ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubfs",
         "rootfstype=ubifs (rootfstype=ubfs)"},
        {"mem=1024M " + kHead + "ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ext4",
         "rootfstype=ubifs (rootfstype=ext4)"},
        {"mem=1024M " + kHead + "root=/dev/mtdblock5", "root=/dev/mtdblock5: this program stores only"},
        {"mem=1024M " + kHead + "ubi.mtd=fs1 root=/dev/mtdblock5 rootfstype=ubifs", "root=/dev/mtdblock5: this"},
        {"mem=10M " + kHead + kUbiRoot, "mem= gives the kernel 10M of memory, less than the 128M"},
        {"mem= " + kHead + kUbiRoot, "mem=: not a size the kernel reads"},
        {"mem=10M " + kHead + "root=/dev/nfs", "gives the kernel 10M"},
    };
    TestBoard board;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string stored = board.boot_env().get("bootargs");
        const auto before = board.flash(1);
        ProgramRun r = run_program(board.dir(), {"-C", c.line});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, "The kernel cannot boot with the command line: ")) << r.err;
        EXPECT_TRUE(has(r.err, c.rule)) << r.err;
        EXPECT_TRUE(has(r.err, "update cmdline faild.\n")) << r.err;
        EXPECT_EQ(board.flash(1), before);
        EXPECT_EQ(board.boot_env().get("bootargs"), stored);
        // The dry run says the same.
        r = run_program(board.dir(), {"--dry-run", "-C", c.line});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(has(r.err, c.rule)) << r.err;
        EXPECT_EQ(board.flash(1), before);
        ASSERT_EQ(env_init(), 0);
        const Captured e = capture_output([&] { return set_ptb_cmdline(c.line.c_str()); });
        EXPECT_EQ(e.result, -1);
        EXPECT_TRUE(has(e.err, c.rule)) << e.err;
        EXPECT_EQ(board.flash(1), before);
        env_deinit();
    }
    // The same copy with a line that boots is stored.
    const std::string good = "mem=128M " + kHead + kUbiRoot;
    ProgramRun r = run_program(board.dir(), {"-C", good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootargs"), good);
}

// The switch and the memory setting judge the line they would store: a
// line already stored that the kernel cannot boot is not switched, and the
// memory overwrite that leaves a size in bytes is not stored.
TEST(KernelLine, TheSwitchAndTheMemorySettingJudgeTheLineTheyStore) {
    {
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", "mem=10M " + kHead + kUbiRoot}};
        TestBoard board(o);
        write_startable_copy(board, 2);
        const auto before = board.flash(1);
        ProgramRun r = run_program(board.dir(), {"-S", "2"});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, "The kernel cannot boot with the command line: mem= gives the kernel 10M")) << r.err;
        EXPECT_FALSE(has(r.out, "Filesys will switch")) << r.out;
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        EXPECT_EQ(board.flash(1), before);
    }
    {
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", kHead + "ubi.mtd=fs1 root=ubi0:rootfs rw"}};
        TestBoard board(o);
        write_startable_copy(board, 2);
        const auto before = board.flash(1);
        ASSERT_EQ(env_init(), 0);
        const Captured e = capture_output([] { return set_env_boot(2); });
        EXPECT_EQ(e.result, -1);
        EXPECT_TRUE(has(e.err, "rootfstype=ubifs (none is given)")) << e.err;
        EXPECT_EQ(board.flash(1), before);
        env_deinit();
    }
    {
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", "mem=64M " + kHead + "root=/dev/nfs"}};
        TestBoard board(o);
        const auto before = board.flash(1);
        ASSERT_EQ(env_init(), 0);
        const Captured e = capture_output([] { return set_cmdline_memory(128); });
        EXPECT_EQ(e.result, -1);
        EXPECT_TRUE(has(e.err, "gives the kernel 128 bytes")) << e.err;
        EXPECT_EQ(board.flash(1), before);
        env_deinit();
    }
}

// A word given where a number belongs is refused on the command line and
// nothing is stored ("-B Done" set the state to None).
TEST(NumberValues, AWordForANumberOptionIsRefused) {
    sim::InitOptions o;
    o.env_overrides = {{"bootState", "Done"}};
    TestBoard board(o);
    const auto before = board.flash(1);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-B", "one"}, {"-B", "yes"}, {"-B", "Done"}, {"-B", "256"},
                                               {"--auto_boot", "on"}, {"--auto_dl", "x"}, {"--pri_addr", "0x1g"},
                                               {"--pri_addr", "0x100000000"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, "\"" + args[1] + "\" refused: ")) << r.err;
        EXPECT_EQ(board.flash(1), before);
    }
    EXPECT_EQ(board.boot_env().get("bootState"), "Done");
}
