// The update program end to end: run through boardsim as a child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/cli.h"
#include "engine/engine.h"
#include "lock/lock.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const char kUsage[] =
    "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n"
    "   --help\tdisplay this help and exit\n"
    "   --version\toutput version information and exit\n"
    "   --show\tShow Brennvik REZAZU information \n"
    "-u --upfw\tUpdate Brennvik upgrade images\n"
    "-a --analysis\tAnalysis Brennvik upgrade images\n"
    "-e --oem\tAnalysis Brennvik upgrade OEM images\n"
    "-l --list\tList upgrade image information\n"
    "-B --bootState [state]\tset boot state\n"
    "-S --system [id]\tSwitch Brennvik System\n"
    "-N --sn [sn]\tUpdate Brennvik REZAZU SN \n"
    "-C --cmdline [str]\tUpdate Brennvik REZAZU cmdline \n"
    "-D --delay [digit]\tUpdate Brennvik REZAZU bootdelay \n"
    "   --auto_boot [digit]\tUpdate Brennvik REZAZU load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Brennvik REZAZU load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Brennvik REZAZU pri_addr \n"
    "   --pri_file [str]\tUpdate Brennvik updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Brennvik REZAZU tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Brennvik REZAZU eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Brennvik REZAZU eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Brennvik REZAZU eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Brennvik REZAZU eth0 lan gw \n"
    "   --uboot_ver [ver]\tset uboot version , eg: xx.xx.xx.xx\n"
    "-W --wifi0_mac [MAC]\tUpdate Brennvik REZAZU wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Brennvik REZAZU wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Brennvik REZAZU wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Brennvik REZAZU wifi0 gw \n"
    "\n";

std::string log_of(const TestBoard &board) { return board.read_file("/mnt/nand/upfw.log"); }

const std::map<int, TestPayload> kGoodImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}, {3, {4000, v(0, 1, 0, 1)}}};

}  // namespace

TEST(Program, UsageHelpAndUnknownOptions) {
    TestBoard board;
    ProgramRun r = run_program(board.dir(), {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    r = run_program(board.dir(), {"-?"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "Error: Unknow option\n");
    // The whole line is read before anything acts: the setting before the
    // unknown option is not stored either.
    const std::string sn_before = board.boot_env().get("sn");
    r = run_program(board.dir(), {"-N", "SN1", "--bogus", "-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "unrecognized option '--bogus'\nError: Unknow option\n")) << r.err;
    EXPECT_EQ(board.boot_env().get("sn"), sn_before);
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
    // Also when a word that is no option is too long for an image path.
    r = run_program(board.dir(), {"--bogus", std::string(200, 'p')});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_TRUE(has(r.err, "unrecognized option '--bogus'\nError: Unknow option\n")) << r.err;
    r = run_program(board.dir(), {"-D"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "option requires an argument -- 'D'\nError: Unknow option\n")) << r.err;
    r = run_program(board.dir(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
}

TEST(Program, SettingsActInOrderWithNumbersAndAbbreviations) {
    sim::InitOptions o;
    o.env_overrides = {{"bootState", "None"}};
    TestBoard board(o);
    ProgramRun r = run_program(board.dir(), {"-D", "0x2C", "--bootS=1", "-N", std::string(32, 's'), "--pri_file",
                                             "boot.bin", "--serverip", "10.0.0.2", "-E", "00:11:22:33:44:55",
                                             "--eth0_ip", "10.0.0.9", "--eth0_mask", "255.0.0.0", "--eth0_gw",
                                             "10.0.0.1", "-W", "66:77:88:99:aa:bb", "--wifi0_ip", "1.1.1.1",
                                             "--wifi0_mask", "255.255.0.0", "--wifi0_gw", "1.1.0.1", "--uboot_ver",
                                             "71.9.1.7", "--auto_boot", "1", "--pri_addr", "0x100", "-C",
                                             "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto env = board.boot_env();
    EXPECT_EQ(env.get("bootdelay"), "44");
    EXPECT_EQ(env.get("bootState"), "Done");
    EXPECT_EQ(env.get("sn"), std::string(32, 's'));
    EXPECT_EQ(env.get("bootfile"), "boot.bin");
    EXPECT_EQ(env.get("serverip"), "10.0.0.2");
    EXPECT_EQ(env.get("ethaddr"), "00:11:22:33:44:55");
    EXPECT_EQ(env.get("ipaddr"), "10.0.0.9");
    EXPECT_EQ(env.get("netmask"), "255.0.0.0");
    EXPECT_EQ(env.get("gateway"), "10.0.0.1");
    EXPECT_EQ(env.get("wifimac"), "66:77:88:99:aa:bb");
    EXPECT_EQ(env.get("wifiip"), "1.1.1.1");
    EXPECT_EQ(env.get("wifinm"), "255.255.0.0");
    EXPECT_EQ(env.get("wifigw"), "1.1.0.1");
    EXPECT_TRUE(has(env.get("uboot"), "ver:0x47090107"));
    EXPECT_EQ(env.get("bootargs"), "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs");
    // --bootState with its argument as the next word, and 0 turns it back.
    r = run_program(board.dir(), {"--bootState", "0", "--version"});
    EXPECT_EQ(board.boot_env().get("bootState"), "None");
    EXPECT_TRUE(has(r.out, "Brennvik update version: 0.1.0.1\nuboot:\n\tversion = 71.9.1.7\n\tsize    = 256 K\n"));
    // A failed setting anywhere on the line stores none of them, and the
    // run ends with the usage text.
    board.set_conf("I2C", "1");
    // A command line that could not be switched later whole is refused;
    // 511 characters are the most a boot line may have.
    const std::string line = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs ";
    r = run_program(board.dir(),
                    {"-D", "7", "-C", line + std::string(512 - line.size(), 'x'), "-C",
                     line + std::string(511 - line.size(), 'y')});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "The command line is 512 characters long, at most 511 fit\nupdate cmdline faild.\n"))
        << r.err;
    EXPECT_TRUE(has(r.out, kUsage));
    EXPECT_EQ(board.boot_env().get("bootargs"), "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs");
    EXPECT_EQ(board.boot_env().get("bootdelay"), "44");
    r = run_program(board.dir(), {"-C", line + std::string(511 - line.size(), 'y'), "-D", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootargs"), line + std::string(511 - line.size(), 'y'));
    EXPECT_EQ(board.boot_env().get("bootdelay"), "7");
}

TEST(Program, AFailedSettingEndsWithTheUsageAfterTheLastOption) {
    sim::InitOptions o;
    TestBoard board(o);
    // A value that is no address is refused when the line is read, before
    // any setting is checked; nothing is stored.
    ProgramRun r = run_program(board.dir(), {"-D", "9", "--uboot_ver", "1.2", "--serverip", std::string(70, 'x')});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "refused: not four decimal numbers 0-255 separated by '.'\nupdate tftpd ip address faild.\n"));
    EXPECT_FALSE(has(r.out, "uboot version format invalid")) << r.out;
    EXPECT_TRUE(has(r.out, kUsage));
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
    // A setting whose own check fails: its lines, the usage, nothing stored.
    r = run_program(board.dir(), {"-D", "9", "--uboot_ver", "1.2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, "uboot version format invalid, eg: xx.xx.xx.xx\n")) << r.out;
    EXPECT_TRUE(has(r.err, "update uboot version faild.\n")) << r.err;
    EXPECT_TRUE(has(r.out, kUsage));
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
}

TEST(Program, AVersionThatDoesNotReadIsRefusedBeforeAnyImageAction) {
    TestBoard board;
    const std::string image = make_test_image(board, "good", kGoodImage);
    const std::string uboot_before = board.boot_env().get("uboot");
    const auto counter = board.boot_env().counter;
    ProgramRun r = run_program(board.dir(), {"--uboot_ver", "banana", "-u", image});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "update uboot version faild.\n");
    EXPECT_EQ(r.out, std::string("uboot version format invalid, eg: xx.xx.xx.xx\n") + kUsage);
    EXPECT_EQ(board.boot_env().get("uboot"), uboot_before);
    EXPECT_EQ(board.boot_env().counter, counter);
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
}

TEST(Program, ImagePathRules) {
    TestBoard board;
    std::string long_path = board.dir() + "/" + std::string(130, 'p');
    ProgramRun r = run_program(board.dir(), {"-D", "5", "-l", long_path});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Image path too long (at most 127 characters): " + long_path + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");  // nothing acted
    std::string image = make_test_image(board, "i", kGoodImage);
    r = run_program(board.dir(), {image, "-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "List upfw " + image + " infomation.\nImage info: \n"));
    // Two words name no image: refused before any option acts, also when
    // an older image waits at the default path.
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-l", image, image}, {"-D", "7", "-u", image, "notes.txt"}}) {
        r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, "Only one image may be named; the command line names 2: ")) << r.err;
        EXPECT_EQ(r.out.substr(0, 7), "Usage:\n");
        EXPECT_FALSE(has(r.out, "List upfw"));
    }
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs1"));
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
}

TEST(Program, InstallationLogsItsResult) {
    TestBoard board;
    std::string image = make_test_image(board, "i", kGoodImage);
    ProgramRun r = run_program(board.dir(), {"-u", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "version = 9.0.20\npse is not ir808ar!!!\nBegin update " + image + " \nGet old ptb information!\n"));
    EXPECT_EQ(r.err, "update success!\n");
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
    // Refused by the compatibility check, before any listing.
    std::string foreign = make_test_image(board, "f", {{0, {100, v(72, 9, 1, 5)}}, {1, {100}}, {2, {100}}});
    r = run_program(board.dir(), {"-u", "-l", foreign});
    EXPECT_EQ(r.status, 242);
    EXPECT_EQ(r.out, "version = 9.0.19\nplatform dismatch !\n");
    EXPECT_EQ(r.err, "firmware mismatch!\n");
    EXPECT_EQ(log_of(board), "-14\nfirmware mismatch!\n");
    // An image whose file system is missing: the run's own code.
    std::string no_fs = make_test_image(board, "n", {{0, {100, v(71, 9, 1, 5)}}, {1, {100}}});
    r = run_program(board.dir(), {"-e", "-u", no_fs});
    EXPECT_EQ(r.status, 247);
    EXPECT_EQ(log_of(board), "-9\nupdate filesys partition faild!\n");
    // Without /mnt/nand the result is still the exit status, and shown.
    ASSERT_EQ(::system(("rm -rf " + board.path("/mnt/nand")).c_str()), 0);
    r = run_program(board.dir(), {"-e", "-u", no_fs});
    EXPECT_EQ(r.status, 247);
    EXPECT_TRUE(has(r.err, "No filesys image!\nopen /mnt/nand/upfw.log: No such file or directory\n"
                           "update filesys partition faild!\n"));
}

TEST(Program, UnpackingWithAndWithoutTheCheck) {
    TestBoard board;
    std::string image = make_test_image(board, "i", kGoodImage);
    ProgramRun r = run_program(board.dir(), {"-a", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "version = 9.0.20\npse is not ir808ar!!!\nAnalysis image " + image + " \n==============name " + image +
                               "=\nCreate file: /dev/shm/update \n"));
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
    auto payload = image_payload(image, 3);
    EXPECT_EQ(board.read_file("/dev/shm/update"), std::string(payload.begin(), payload.end()));
    // --oem: no check at all.
    r = run_program(board.dir(), {"-e", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r.out, "version = "));
    // With -u the image is checked whole before anything is unpacked: a cut
    // image ends with the verification's verdict, nothing unpacked.
    std::string bytes = read_host_file(image);
    write_host_file(image, bytes.substr(0, bytes.size() - 10));
    ASSERT_EQ(::unlink(board.path("/dev/shm/update").c_str()), 0);
    r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, 254);
    EXPECT_FALSE(has(r.out, "Analysis image")) << r.out;
    EXPECT_FALSE(board.exists("/dev/shm/update"));
    EXPECT_EQ(log_of(board), "-2\nverify update firmware faild!\n");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs1"));  // nothing installed
}

TEST(Program, ShowThroughAPipeKeepsItsOrder) {
    TestBoard board;
    std::string text = run_program_piped(board.dir(), {"--show"});
    size_t details = text.find("\nMore details:\n\nMtd information: \ndev:    size   erasesize  name\nmtd0:");
    size_t env = text.find("bootargs=");
    ASSERT_NE(details, std::string::npos) << text;
    EXPECT_GT(env, text.find("mtd9:"));
    EXPECT_EQ(text.substr(0, 36), "Brennvik update version: 1.0.1 \nuboo");
    EXPECT_TRUE(has(text, "ker1:(current)\n\tversion = 71.9.0.19\n\tsize    = 0x00080000 (512 K)\n\tdate    = 2024/1/17\n"));
}

TEST(Program, SwitchingTheSystemReboots) {
    TestBoard board;
    write_startable_copy(board, 2);
    ProgramRun r = run_program(board.dir(), {"-S", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\tFilesys will switch to fs2 after reboot!\n");
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
    auto env = board.boot_env();
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs2"));
    EXPECT_TRUE(has(env.get("bootcmd"), " ker2 "));
    // An index over 2, or no whole number at all, is refused; so is a switch
    // the environment does not store. None of them reboots.
    for (const char *index : {"--system=3", "-Sabc", "-Sl", "-S1x", "-S-1"}) {
        r = run_program(board.dir(), {index});
        EXPECT_EQ(r.status, 255) << index;
        EXPECT_TRUE(has(r.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n")) << index;
    }
    board.set_conf("IO_ERROR", "mtd1:write");
    r = run_program(board.dir(), {"-S", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "switch system faild.\n")) << r.err;
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
}

// A setting whose new values reached the copy the boot loader takes is done,
// though the other copy could not be written: status 0, -S reboots, and a
// warning names the copy left behind.
TEST(Program, ASettingTheBootLoaderSeesIsDoneWithAWarning) {
    {
        TestBoard board;
        write_startable_copy(board, 2);
        board.set_conf("ERASE_FAIL", "mtd1:0");
        ProgramRun r = run_program(board.dir(), {"-S", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Warning: environment copy at 0x0 of /dev/mtd1 not written")) << r.err;
        EXPECT_FALSE(has(r.err, "faild")) << r.err;
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
        EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
        EXPECT_TRUE(has(board.boot_env().get("bootcmd"), " ker2 "));
    }
    TestBoard board;
    board.set_conf("ERASE_FAIL", "mtd1:0");
    ProgramRun r = run_program(board.dir(), {"-D", "9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Warning: environment copy at 0x0 of /dev/mtd1 not written")) << r.err;
    EXPECT_FALSE(has(r.err, "faild")) << r.err;
    EXPECT_EQ(board.boot_env().get("bootdelay"), "9");
    // Copy 1 is now the one in use and is written last: with copy 0 still
    // failing, the boot loader keeps 9, and the setting fails.
    r = run_program(board.dir(), {"-D", "5"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "update bootdelay faild.\n")) << r.err;
    EXPECT_EQ(board.boot_env().get("bootdelay"), "9");
    // The copy that failed is written again by the next save, once it can be.
    board.set_conf("ERASE_FAIL", "");
    r = run_program(board.dir(), {"-D", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<uint8_t> env = board.flash(1);
    for (size_t offset : {size_t(0), size_t(0x10000)}) {
        const sim::DecodedEnv copy = sim::decode_env_block(env.data() + offset);
        EXPECT_TRUE(copy.crc_ok) << offset;
        EXPECT_EQ(copy.get("bootdelay"), "4") << offset;
    }
}

TEST(ResultLog, CodeAndMessageCutTo255) {
    TestBoard board;
    std::string message(300, 'm');
    testing::internal::CaptureStderr();
    EXPECT_EQ(UPFW_log(-3, &message[0]), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(log_of(board), "-3\n" + message.substr(0, 255));
    char done[] = "update success!\n";
    testing::internal::CaptureStderr();
    UPFW_log(0, done);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
    EXPECT_STREQ(cli::result_message(-3), "analysis update firmware faild!");
    EXPECT_STREQ(cli::result_message(-13), "unknow error!");
    EXPECT_STREQ(cli::result_message(4), "unknow error!");
}

// The log is replaced whole or not at all: on a full file system the old
// result stays, the failure is reported, and the run's status is its own.
TEST(ResultLog, AFullFileSystemKeepsTheOldLog) {
    TestBoard board;
    char done[] = "update success!\n";
    testing::internal::CaptureStderr();
    ASSERT_EQ(UPFW_log(0, done), 16);
    testing::internal::GetCapturedStderr();
    board.set_conf("NO_SPACE", "/mnt/nand");
    char refused[] = "firmware mismatch!\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(UPFW_log(-14, refused), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write /mnt/nand/upfw.log: No space left on device\n");
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log.tmp"));

    // A refused image: the run's status, the old log.
    std::string image = make_test_image(board, "p", {{0, {3000, v(72, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}},
                                                     {2, {20000, v(71, 9, 0, 20)}}});
    ProgramRun r = run_program(board.dir(), {"-u", image});
    EXPECT_EQ(r.status, 242);
    EXPECT_TRUE(has(r.err, "write /mnt/nand/upfw.log: No space left on device\n")) << r.err;
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
}

// Through one pipe, as in "update ... >log 2>&1", the lines read in the
// order they were printed: the reason before the verdict.
TEST(Program, ACombinedLogReadsInOrder) {
    TestBoard board;
    std::string image = make_test_image(board, "p", {{0, {3000, v(72, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}},
                                                     {2, {20000, v(71, 9, 0, 20)}}});
    const std::string text = run_program_piped(board.dir(), {"-u", image});
    const size_t reason = text.find("platform dismatch !\n"), verdict = text.find("firmware mismatch!\n");
    ASSERT_NE(reason, std::string::npos) << text;
    ASSERT_NE(verdict, std::string::npos) << text;
    EXPECT_LT(reason, verdict) << text;
}

// Two runs at once: a run that may change the recorder waits for the lock
// and gives up without changing anything; reports never wait.
TEST(Program, OneRunAtATime) {
    TestBoard board;
    board.set_conf("LOCK_WAIT_LIMIT", "1");  // the refusal after a real wait, shortened
    std::string image = make_test_image(board, "g", kGoodImage);
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
    ASSERT_EQ(upfw_lock(), 0);  // this test process holds it, as the application would
    ASSERT_EQ(upfw_lock(), 0);
    const std::string held = "Another update is running: process " + std::to_string(getpid()) +
                             " holds /run/update.lock\n";
    auto env_before = board.flash(1);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-N", "X"}, {"-u"}, {"-e"}, {"--show", "-D", "3"}}) {
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.err, held) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(board.flash(1), env_before);
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
    EXPECT_FALSE(board.exists("/dev/shm/update"));
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--show"}, {"--version"}, {"-l"}, {"--help"}}) {
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_NE(r.out, "") << args[0];
    }
    ASSERT_EQ(upfw_unlock(), 0);
    EXPECT_EQ(upfw_unlock(), -1);
    ProgramRun r = run_program(board.dir(), {"-N", "X"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("sn"), "X");
}
