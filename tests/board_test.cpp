// The identity EEPROM and the chip-info record on the simulated I2C bus.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

#include "board/board.h"
#include "env/env.h"
#include "platform/os.h"
#include "tests/test_board.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(Eeprom, ByteWiseReadWriteWithWrapAndPacing) {
    TestBoard board;
    int fd = dm2016_open();
    ASSERT_GT(fd, 0);
    char data[3] = {'a', 'b', 'c'};
    EXPECT_EQ(dm2016_eeprom_write(fd, 0x10, 3, data), 0);
    EXPECT_EQ(board.os().slept_us(), 36000u);  // 12 ms after each byte
    std::string chip = read_host_file(board.dir() + "/eeprom.bin");
    EXPECT_EQ(chip.substr(0x10, 3), "abc");
    char wrap[10] = {};
    char edge[6] = {'1', '2', '3', '4', '5', '6'};
    // Six bytes from 250 fill 250 to 255 exactly, and four bytes at 0 fill 0 to 3. The ten-byte
    // read from 250 therefore crosses 255 back to 0 and returns both runs joined.
    EXPECT_EQ(dm2016_eeprom_write(fd, 250, 6, edge), 0);
    char start[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(dm2016_eeprom_write(fd, 0, 4, start), 0);
    EXPECT_EQ(bv_dm2016_eeprom_read(fd, 250, 10, wrap), 0);
    EXPECT_EQ(std::string(wrap, 10), "123456wxyz");  // addresses wrap at 256
    // A null buffer is refused with -1 in either direction.
    EXPECT_EQ(dm2016_eeprom_read(fd, 0, 1, nullptr), -1);
    EXPECT_EQ(dm2016_eeprom_write(fd, 0, 1, nullptr), -1);
    EXPECT_EQ(bv_dm2016_close(fd), 0);
    board.set_conf("EEPROM_READ_FAIL", "5");
    fd = bv_dm2016_open();
    char buf[8];
    CaptureStdout();
    // Register 5 now fails. The read returns a negative value after filling bytes 0 to 3 with wxyz
    // and byte 4 with 0xFF, a byte never written.
    EXPECT_LT(dm2016_eeprom_read(fd, 0, 8, buf), 0);
    EXPECT_EQ(GetCapturedStdout(), "dm2016 read addr 0x5 error. \n");
    EXPECT_EQ(std::string(buf, 5), "wxyz\xFF");  // the bytes before the failure
    EXPECT_EQ(buf[5], 5);                         // the register number put there for the read
    dm2016_close(fd);
}

// Each case runs on a fresh board, and dst is filled with '#' so any byte bvchip_read leaves
// unwritten shows. An env value is copied and padded with NULs to 32 bytes (10 characters plus 22
// zeros) or cut at 32 (40 characters become the first 32), and the env is left as it was. With no
// env value, a readable EEPROM record is copied, padded and stored in the env. With no bus or a
// failing read, the default record is handed out and nothing is stored.
TEST(ChipInfo, FromTheEnvironmentTheEepromOrTheDefault) {
    struct Case {
        const char *env;      // "chipinfo" value, or null
        const char *eeprom;   // EEPROM text, or null for an erased chip
        bool bus;
        const char *fail_reg;
        std::string want;
        const char *out;
        const char *stored;  // "chipinfo" afterwards, or null
    } cases[] = {
        {"0123456789", nullptr, true, nullptr, std::string("0123456789") + std::string(22, '\0'), "", "0123456789"},
        {"0123456789012345678901234567890123456789", nullptr, true, nullptr, "01234567890123456789012345678901", "",
         "0123456789012345678901234567890123456789"},
        {nullptr, "BVN-TWENTY-CHARS-XYZ", true, nullptr, std::string("BVN-TWENTY-CHARS-XYZ") + std::string(12, '\0'),
         "Recover form dm2016.\n", "BVN-TWENTY-CHARS-XYZ"},
        {nullptr, "x", false, nullptr, "BVN117702H10EU000000S13155100010",
         "Unable to open i2c bus 2!!!\nThere is no Chipinfo in the env. Use default Chipinfo.\n", nullptr},
        {nullptr, "x", true, "5", "BVN117702H10EU000000S13155100010",
         "dm2016 read addr 0x5 error. \nThere is no Chipinfo in the env. Use default Chipinfo.\n", nullptr},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.i2c = c.bus;
        if (c.eeprom) o.chipinfo_eeprom = c.eeprom;
        if (c.env) o.env_overrides = {{"chipinfo", c.env}};
        if (c.fail_reg) o.conf = {{"EEPROM_READ_FAIL", c.fail_reg}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        char dst[32];
        memset(dst, '#', sizeof dst);
        CaptureStdout();
        EXPECT_EQ(bvchip_read(dst), 0);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(std::string(dst, 32), c.want);
        bool found;
        std::string stored = board.boot_env().get("chipinfo", &found);
        EXPECT_EQ(found, c.stored != nullptr);
        if (c.stored) {
            EXPECT_EQ(stored, c.stored);
        }
        env_deinit();
    }
    // A null destination is refused before anything is read, and bvchip_write stores its text
    // directly as the chipinfo variable.
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    CaptureStdout();
    EXPECT_EQ(bvchip_read(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "Chipinfo pointer error!\n");
    EXPECT_EQ(bvchip_write("ABC"), 0);
    EXPECT_EQ(board.boot_env().get("chipinfo"), "ABC");
    EXPECT_EQ(bvchip_write(nullptr), -1);
    // 70000 bytes cannot fit the environment, so the write fails with -1 and the variable is
    // deleted rather than stored in part.
    std::string huge(70000, 'h');
    testing::internal::CaptureStderr();
    EXPECT_EQ(bvchip_write(huge.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: environment overflow, \"chipinfo\" deleted\n");
    env_deinit();
}

// The env holds no record and the EEPROM does, so bvchip_read recovers it and must store it. With
// writes to mtd1 failing, the store fails and the read returns -1, leaving dst untouched instead
// of handing out a record it could not keep.
TEST(ChipInfo, ARecordThatCannotBeStoredIsAFailure) {
    sim::InitOptions o;
    o.chipinfo_eeprom = "RECOVERABLE";
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    board.set_conf("IO_ERROR", "mtd1:write");
    ASSERT_EQ(env_init(), 0);
    char dst[32];
    memset(dst, '#', sizeof dst);
    CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bvchip_read(dst), -1);
    // stderr is captured only to keep it out of the test output; its text is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "Write Chipinfo error.\n");
    EXPECT_EQ(std::string(dst, 32), std::string(32, '#'));  // untouched
    env_deinit();
}

// A kernel with the standard i2c-dev driver refuses the vendor's requests;
// the same EEPROM is then reached at its 7-bit address, by writing the
// register number before each read.
TEST(Eeprom, TheStandardDriverReadsAndWritesTheSameChip) {
    // On the same chip reached through the standard driver, writes land in the same eeprom.bin
    // bytes and reads return the same contents.
    sim::InitOptions o;
    o.chipinfo_eeprom = "BVN-STANDARD-DRIVER";
    o.conf = {{"I2C_DRIVER", "standard"}};
    TestBoard board(o);
    int fd = dm2016_open();
    ASSERT_GT(fd, 0);
    char data[2] = {'p', 'q'};
    EXPECT_EQ(dm2016_eeprom_write(fd, 0x40, 2, data), 0);
    EXPECT_EQ(read_host_file(board.dir() + "/eeprom.bin").substr(0x40, 2), "pq");
    char buf[10] = {};
    // 0x3F was never written and reads 0xFF; 0x40 and 0x41 hold the pq just written.
    EXPECT_EQ(dm2016_eeprom_read(fd, 0x3F, 3, buf), 0);
    EXPECT_EQ(std::string(buf, 3), "\xFFpq");
    // Offsets 2 to 5 of BVN-STANDARD-DRIVER are N, -, S and T.
    EXPECT_EQ(dm2016_eeprom_read(fd, 2, 4, buf), 0);  // the pointer set again for each byte
    EXPECT_EQ(std::string(buf, 4), "N-ST");
    dm2016_close(fd);

    // Over the standard driver, bvchip_read recovers the 19-character record from the EEPROM and
    // stores it in the env.
    ASSERT_EQ(env_init(), 0);
    char dst[32];
    CaptureStdout();
    EXPECT_EQ(bvchip_read(dst), 0);
    EXPECT_EQ(GetCapturedStdout(), "Recover form dm2016.\n");
    EXPECT_EQ(std::string(dst, 19), "BVN-STANDARD-DRIVER");
    EXPECT_EQ(board.boot_env().get("chipinfo"), "BVN-STANDARD-DRIVER");
    env_deinit();
}

// What the driver refuses or does not deliver is never taken for the
// record: the default is handed out and nothing is stored.
TEST(ChipInfo, ARefusedSelectionOrAFailedReadIsNoRecord) {
    // In the first case I2C_BUSY names 0x51 and selecting it fails; the message gives 0xa2, which
    // is 0x51 shifted left one bit. In the second case the read fails at byte 5. Both fall back to
    // the default, and bvchip_read still returns 0.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> conf;
        const char *out;
    } cases[] = {
        {"selection refused", {{"I2C_DRIVER", "standard"}, {"I2C_BUSY", "0x51"}},
         "dm2016 select addr 0xa2 error. \nThere is no Chipinfo in the env. Use default Chipinfo.\n"},
        {"standard driver, byte 5 fails", {{"I2C_DRIVER", "standard"}, {"EEPROM_READ_FAIL", "5"}},
         "dm2016 read addr 0x5 error. \nThere is no Chipinfo in the env. Use default Chipinfo.\n"},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.chipinfo_eeprom = "NOT-TO-BE-STORED";
        o.conf = c.conf;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        char dst[32];
        memset(dst, '#', sizeof dst);
        CaptureStdout();
        EXPECT_EQ(bvchip_read(dst), 0) << c.what;
        EXPECT_EQ(GetCapturedStdout(), c.out) << c.what;
        EXPECT_EQ(std::string(dst, 32), "BVN117702H10EU000000S13155100010") << c.what;
        bool found = true;
        board.boot_env().get("chipinfo", &found);
        EXPECT_FALSE(found) << c.what;
        env_deinit();
    }
    // A descriptor that reaches no device moves no bytes: not a byte read.
    sim::InitOptions o;
    o.conf = {{"I2C_DRIVER", "standard"}};
    TestBoard board(o);
    // This descriptor is opened directly on /dev/i2c-0 rather than through dm2016_open. The read
    // gives -1 and names address 0, its first byte.
    int fd = platform::os().open("/dev/i2c-0", O_RDWR);
    ASSERT_GT(fd, 0);
    char buf[4];
    CaptureStdout();
    EXPECT_EQ(dm2016_eeprom_read(fd, 0, 4, buf), -1);
    EXPECT_EQ(GetCapturedStdout(), "dm2016 read addr 0x0 error. \n");
    dm2016_close(fd);
}
