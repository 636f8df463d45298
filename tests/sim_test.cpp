// The simulated recorder itself: if it is not faithful, nothing tested on it
// is worth anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "tests/test_board.h"

using platform::os;

namespace {

// Goes through the platform os() layer, which the test board routes to its simulated partitions.
// The result is a descriptor, or -1.
int open_mtd(int n) { return os().open(("/dev/mtd" + std::to_string(n)).c_str(), O_RDWR); }

// The test is marked as failed if MEMGETINFO fails, but the zeroed struct is still returned, so
// the caller's checks fail on it too.
mtd_info_user info_of(int fd) {
    mtd_info_user info{};
    EXPECT_EQ(os().ioctl(fd, MEMGETINFO, &info), 0);
    return info;
}

// The simulator accepts an erase only when start and length are aligned to the erase size and the
// range lies within the partition; otherwise it answers EINVAL.
int erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return os().ioctl(fd, MEMERASE, &e);
}

}  // namespace

// /proc/mtd gives sizes in hex. env is 0x20000 bytes with 0x10000 erase blocks, while ker1 and rsd
// use 0x20000 blocks.
TEST(SimBoard, InitMakesTheDocumentedLayoutAndTwoValidEnvironmentCopies) {
    TestBoard board;
    std::string out;
    FILE *p = os().popen("cat /proc/mtd", "r");
    char line[256];
    while (fgets(line, sizeof line, p)) out += line;
    os().pclose(p);
    EXPECT_EQ(out.substr(0, out.find('\n')), "dev:    size   erasesize  name");
    EXPECT_NE(out.find("mtd1: 00020000 00010000 \"env\""), std::string::npos);
    EXPECT_NE(out.find("mtd3: 00100000 00020000 \"ker1\""), std::string::npos);
    EXPECT_NE(out.find("mtd9: 00040000 00020000 \"rsd\""), std::string::npos);

    // The env partition holds two environment copies back to back, each sim::kEnvBlockSize long.
    // Both must pass their CRC and name ker1 and fs1.
    auto env = board.flash(1);
    ASSERT_EQ(env.size(), 0x20000u);
    for (int copy = 0; copy < 2; ++copy) {
        auto d = sim::decode_env_block(env.data() + copy * sim::kEnvBlockSize);
        EXPECT_TRUE(d.crc_ok);
        EXPECT_EQ(d.get("bootargs"),
                  "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs");
        EXPECT_NE(d.get("bootcmd").find("ker1"), std::string::npos);
        EXPECT_EQ(d.get("ker1").substr(0, 10), "name:ker1\t");
    }
    int uboot = open_mtd(0), ker1 = open_mtd(3);
    // mtd0 is NOR with 64 KiB erase blocks. mtd3 is NAND with 2048-byte pages, 64 OOB bytes and
    // 128 KiB blocks.
    EXPECT_EQ(info_of(uboot).type, MTD_NORFLASH);
    EXPECT_EQ(info_of(uboot).erasesize, 0x10000u);
    auto nand = info_of(ker1);
    EXPECT_EQ(nand.type, MTD_NANDFLASH);
    EXPECT_EQ(nand.writesize, 2048u);
    EXPECT_EQ(nand.oobsize, 64u);
    EXPECT_EQ(nand.erasesize, 0x20000u);
    os().close(uboot);
    os().close(ker1);
}

// Programming can only clear bits, so a second write ANDs into the first: 0xAA then 0x0F gives
// 0x0A, 0x0F then 0x00 gives 0x00, and 0x55 then 0xFF stays 0x55. Erasing sets the whole block
// back to 0xFF.
TEST(SimFlash, EraseSetsOnesAndProgrammingOnlyClearsBits) {
    TestBoard board;
    int fd = open_mtd(0);
    uint8_t a[4] = {0xF0, 0x0F, 0xAA, 0x55}, b[4] = {0xFF, 0x00, 0x0F, 0xFF}, got[4];
    ASSERT_EQ(os().pwrite(fd, a, 4, 100), 4);
    ASSERT_EQ(os().pwrite(fd, b, 4, 100), 4);
    ASSERT_EQ(os().pread(fd, got, 4, 100), 4);
    EXPECT_EQ(got[0], 0xF0);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[2], 0x0A);
    EXPECT_EQ(got[3], 0x55);
    ASSERT_EQ(erase(fd, 0, 0x10000), 0);
    ASSERT_EQ(os().pread(fd, got, 4, 100), 4);
    for (uint8_t v : got) EXPECT_EQ(v, 0xFF);
    // An offset of 0x100 is not block-aligned. 0x70000 plus 0x20000 is aligned but reaches past
    // the end of mtd0. Both are refused with EINVAL.
    EXPECT_EQ(erase(fd, 0x100, 0x10000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(erase(fd, 0x70000, 0x20000), -1);
    EXPECT_EQ(errno, EINVAL);
    // A request number the driver does not know gets ENOTTY.
    EXPECT_EQ(os().ioctl(fd, 0x1234, got), -1);
    EXPECT_EQ(errno, ENOTTY);
    os().close(fd);
}

// A NAND write must be one whole 2048-byte page at a page-aligned offset. The partition is
// 0x100000 bytes, so a write at the end gets ENOSPC, and a seek past the end fails.
TEST(SimFlash, NandTakesWholeAlignedPagesOnly) {
    TestBoard board;
    int fd = open_mtd(3);
    std::vector<uint8_t> page(2048, 0x12);
    EXPECT_EQ(os().pwrite(fd, page.data(), 2048, 2048), 2048);
    EXPECT_EQ(os().pwrite(fd, page.data(), 100, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os().pwrite(fd, page.data(), 2048, 10), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os().lseek(fd, 0, SEEK_END), 0x100000);
    EXPECT_EQ(os().write(fd, page.data(), 2048), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(os().lseek(fd, 1, SEEK_END), -1);
    os().close(fd);
}

// BAD_BLOCKS "mtd3:2" makes block 2 bad, so erasing it gives EIO. Block 5, marked bad with
// MEMSETBADBLOCK, is still bad after a reboot. An offset equal to the partition size is out of
// range and gives -1.
TEST(SimFlash, BadBlocksRefuseEraseAndStayBadAcrossRuns) {
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd3:2"}};
    TestBoard board(o);
    int fd = open_mtd(3);
    loff_t off = 2 * 0x20000;
    EXPECT_EQ(os().ioctl(fd, MEMGETBADBLOCK, &off), 1);
    EXPECT_EQ(erase(fd, 2 * 0x20000, 0x20000), -1);
    EXPECT_EQ(errno, EIO);
    off = 5 * 0x20000;
    EXPECT_EQ(os().ioctl(fd, MEMGETBADBLOCK, &off), 0);
    EXPECT_EQ(os().ioctl(fd, MEMSETBADBLOCK, &off), 0);
    os().close(fd);
    board.reboot();
    fd = open_mtd(3);
    EXPECT_EQ(os().ioctl(fd, MEMGETBADBLOCK, &off), 1);
    off = 0x100000;
    EXPECT_EQ(os().ioctl(fd, MEMGETBADBLOCK, &off), -1);
    os().close(fd);
    // The erase tool skips bad blocks and erases the rest.
    board.write_flash(3, std::vector<uint8_t>(16, 0), 0);
    EXPECT_EQ(os().system("/usr/sbin/flash_erase /dev/mtd3 0 0"), 0);
    EXPECT_EQ(board.flash(3)[0], 0xFF);
    EXPECT_NE(os().system("/usr/sbin/flash_erase /dev/mtd42 0 0"), 0);
}

// WEAK_PAGES makes the page at 0x800 read back different from what was written. ERASE_FAIL makes
// erasing mtd4 give EIO and flash_erase exit non-zero. IO_ERROR "mtd5:read" fails reads while
// writes still work. TYPE_OVERRIDE makes MEMGETINFO report type 2 for mtd7.
TEST(SimFlash, FaultsActAsConfigured) {
    sim::InitOptions o;
    o.conf = {{"WEAK_PAGES", "mtd3:0x800"}, {"ERASE_FAIL", "mtd4"}, {"IO_ERROR", "mtd5:read"},
              {"TYPE_OVERRIDE", "mtd7:2"}};
    TestBoard board(o);
    std::vector<uint8_t> page(2048, 0x00), back(2048);
    int fd = open_mtd(3);
    ASSERT_EQ(os().pwrite(fd, page.data(), 2048, 0x800), 2048);
    ASSERT_EQ(os().pread(fd, back.data(), 2048, 0x800), 2048);
    EXPECT_NE(back, page);
    os().close(fd);
    fd = open_mtd(4);
    EXPECT_EQ(erase(fd, 0, 0x20000), -1);
    EXPECT_EQ(errno, EIO);
    os().close(fd);
    EXPECT_NE(os().system("/usr/sbin/flash_erase /dev/mtd4 0 0"), 0);
    fd = open_mtd(5);
    EXPECT_EQ(os().pread(fd, back.data(), 2048, 0), -1);
    EXPECT_EQ(os().pwrite(fd, page.data(), 2048, 0), 2048);
    os().close(fd);
    fd = open_mtd(7);
    EXPECT_EQ(info_of(fd).type, 2);
    os().close(fd);
}

// With POWER_CUT_AFTER "2", the first write lands whole. The second keeps only its first 1024
// bytes, and the rest stays 0xFF. Every later write reports success but leaves the flash erased.
TEST(SimFlash, PowerCutTearsTheOperationItHitsAndDropsEverythingAfter) {
    sim::InitOptions o;
    o.conf = {{"POWER_CUT_AFTER", "2"}};
    TestBoard board(o);
    int fd = open_mtd(4);  // ker2, erased on a fresh board
    std::vector<uint8_t> page(2048, 0x00);
    ASSERT_EQ(os().pwrite(fd, page.data(), 2048, 0), 2048);     // operation 1: whole
    ASSERT_EQ(os().pwrite(fd, page.data(), 2048, 2048), 2048);  // operation 2: torn
    ASSERT_EQ(os().pwrite(fd, page.data(), 2048, 4096), 2048);  // lost
    EXPECT_TRUE(board.os().power_was_cut());
    os().close(fd);
    auto chip = board.flash(4);
    EXPECT_EQ(chip[2047], 0x00);
    EXPECT_EQ(chip[2048], 0x00);
    EXPECT_EQ(chip[2048 + 1023], 0x00);
    EXPECT_EQ(chip[2048 + 1024], 0xFF);
    EXPECT_EQ(chip[4096], 0xFF);
}

TEST(SimI2c, DriverConventionsEepromIdentityByteAndPse) {
    sim::InitOptions o;
    o.id_byte = 0x44;
    o.chipinfo_eeprom = "HELLO";
    TestBoard board(o);
    int fd = os().open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b[2];
    EXPECT_EQ(os().ioctl_value(fd, 0x0703, 0xA2), 0);
    EXPECT_EQ(os().ioctl_value(fd, 0x0709, 0), 0);
    EXPECT_EQ(os().ioctl_value(fd, 0x070A, 0), 0);
    // A read first sends b[0] as the offset within the device and then returns the byte stored
    // there. With "HELLO" in the EEPROM, offset 1 gives 'E'.
    b[0] = 1;
    EXPECT_EQ(os().read(fd, b, 1), 1);
    EXPECT_EQ(b[0], 'E');
    // A two-byte write is an offset followed by a value, and it lands in the EEPROM's backing file
    // eeprom.bin at that offset.
    uint8_t msg[2] = {0x10, 0x5C};
    EXPECT_EQ(os().write(fd, msg, 2), 2);
    EXPECT_EQ(uint8_t(read_host_file(board.dir() + "/eeprom.bin")[0x10]), 0x5C);
    EXPECT_EQ(os().ioctl_value(fd, 0x0703, 0x42), 0);
    b[0] = 0x43;
    EXPECT_EQ(os().read(fd, b, 1), 1);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(os().ioctl_value(fd, 0x0706, 0xE0), 0);
    b[0] = 0;
    EXPECT_EQ(os().read(fd, b, 1), -1);  // no PSE chip on this board
    // This request takes its argument as a value, so passing a pointer is refused.
    EXPECT_EQ(os().ioctl(fd, 0x0703, b), -1);
    os().close(fd);
    board.set_conf("I2C", "0");
    EXPECT_EQ(os().open("/dev/i2c-0", O_RDWR), -1);
}

TEST(SimMdio, CommandCompletesWithThePhyWordUnlessTheBusySticks) {
    sim::InitOptions o;
    o.phy_word = 0x1234;
    TestBoard board(o);
    int fd = os().open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    void *regs = os().map_registers(fd, 0x11020000, 1024);
    ASSERT_NE(regs, nullptr);
    // Writing this command to offset 0x10 clears bit 0 at once and puts phy_word at offset 0x14.
    // With MDIO_STUCK set, bit 0 stays set.
    os().reg_write32(regs, 0x10, 0x2081);
    EXPECT_EQ(os().reg_read32(regs, 0x10) & 1u, 0u);
    EXPECT_EQ(os().reg_read32(regs, 0x14), 0x1234u);
    os().unmap_registers(regs, 1024);
    os().close(fd);
    board.set_conf("MDIO_STUCK", "1");
    fd = os().open("/dev/mem", O_RDWR);
    regs = os().map_registers(fd, 0x11020000, 1024);
    os().reg_write32(regs, 0x10, 0x2081);
    EXPECT_EQ(os().reg_read32(regs, 0x10) & 1u, 1u);
    os().unmap_registers(regs, 1024);
    os().close(fd);
    board.set_conf("DEV_MEM", "0");
    EXPECT_EQ(os().open("/dev/mem", O_RDWR), -1);
}

TEST(SimShell, CommandsAndPathMapping) {
    sim::InitOptions o;
    o.model_line = "BVN4166 board";
    TestBoard board(o);
    // bvchip_update prints the configured model line. With an empty MODEL_LINE it prints nothing
    // and exits non-zero.
    FILE *p = os().popen("bvchip_update", "r");
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "BVN4166 board\n");
    EXPECT_EQ(os().pclose(p), 0);
    p = os().popen("cat /proc/mtd | grep fs2 \n", "r");
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "mtd6: 00200000 00020000 \"fs2\"\n");
    os().pclose(p);
    EXPECT_EQ(os().system("reboot"), 0);
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
    EXPECT_EQ(os().system("echo 3 > /proc/sys/vm/drop_caches"), 0);
    EXPECT_EQ(os().system("sync"), 0);
    // A command the shell does not know exits 127, and system() reports that as 127 << 8.
    EXPECT_EQ(os().system("rm -rf /"), 127 << 8);
    EXPECT_EQ(os().system("touch /mnt/nand/updb.cfg"), 0);
    EXPECT_TRUE(board.exists("/mnt/nand/updb.cfg"));
    // Only paths whose first component is /mnt are moved under the board's root directory. /tmp is
    // left as it is, and so is /mntx, because the prefix must be a whole component.
    EXPECT_EQ(board.path("/mnt/nand/upfw.log"), board.os().dir() + "/root/mnt/nand/upfw.log");
    EXPECT_EQ(board.path("/tmp/x"), "/tmp/x");
    EXPECT_EQ(board.path("/mntx"), "/mntx");
    board.set_conf("MODEL_LINE", "");
    p = os().popen("bvchip_update", "r");
    EXPECT_EQ(fgets(line, sizeof line, p), nullptr);
    EXPECT_NE(os().pclose(p), 0);
}
