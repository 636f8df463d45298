// mkupfw on the build host: an image is never written over one of its own
// payloads, and --verify checks a signed image against given public keys and
// every payload's CRC-32 as a recorder trusting those keys would, and what
// its kernel and root file-system payloads are.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "sim/boot_images.h"
#include "tests/image_helpers.h"

namespace {

int shell(const std::string &command) {
    const int status = ::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string mkupfw() { return std::string(MKUPFW_PATH); }

struct Scratch {
    std::string dir;
    Scratch() {
        char pattern[] = "/tmp/mkupfw_test.XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() { shell("rm -rf '" + dir + "'"); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

TEST(MkupfwOutput, AnOutputThatIsOneOfThePayloadsIsRefusedAndTheFileKept) {
    // Each case names the output and the payload differently; all of them
    // are the same file. The file size limit and the time limit bound what
    // a builder that copies the file into itself would do.
    struct Case {
        const char *output, *payloads;
    } cases[] = {
        {"out.bin", "ker=out.bin"},
        {"out.bin", "ker=payload fs=./out.bin"},
        {"out.bin", "fs=link"},   // a symbolic link to the output
        {"out.bin", "jpg=hard"},  // a second name of the output
        {"new.bin", "ker=new.bin"},  // the same path, not there yet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.payloads);
        Scratch s;
        ASSERT_EQ(shell("cd '" + s.dir + "' && head -c 5000 /dev/urandom > payload && cp payload out.bin && "
                        "ln -s out.bin link && ln out.bin hard"),
                  0);
        const std::string before = read_host_file(s.at("out.bin"));
        const int status = shell("cd '" + s.dir + "' && ulimit -f 4096 && timeout 20 " + mkupfw() + " " + c.output +
                                 " " + c.payloads + " 2>err");
        EXPECT_EQ(status, 1);
        EXPECT_NE(read_host_file(s.at("err")).find("is also the payload of slot"), std::string::npos)
            << read_host_file(s.at("err"));
        EXPECT_TRUE(read_host_file(s.at("out.bin")) == before) << "the file named as output and payload changed";
        EXPECT_NE(access(s.at("new.bin").c_str(), F_OK), 0);
    }
}

TEST(MkupfwHelp, ListsEachSlotsDefaultVersionAndHowToPickVersions) {
    Scratch s;
    ASSERT_EQ(shell(mkupfw() + " --help > '" + s.at("help") + "'"), 0);
    const std::string help = read_host_file(s.at("help"));
    for (int slot = 0; slot < UPFW_SLOTS; ++slot) {
        char line[64];
        snprintf(line, sizeof line, "  %-4s  %u.%u.%u.%u", img_name[slot], ver_hex[slot] >> 24,
                 (ver_hex[slot] >> 16) & 0xFF, (ver_hex[slot] >> 8) & 0xFF, ver_hex[slot] & 0xFF);
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
    EXPECT_NE(help.find("platform dismatch !"), std::string::npos);
}

class MkupfwVerify : public ::testing::Test {
protected:
    Scratch s;
    void SetUp() override {
        ASSERT_EQ(shell("cd '" + s.dir + "' && minisign -G -W -p own.pub -s own.key >/dev/null 2>&1 </dev/null && "
                        "minisign -G -W -p other.pub -s other.key >/dev/null 2>&1 </dev/null && "
                        BOARDSIM_PATH " mkimage kernel ker --size 9000 && " BOARDSIM_PATH " mkimage ubi fs --lebs 1"),
                  0)
            << "minisign is needed (scripts/deps installs it)";
    }
    // Builds IMAGE; `damage` runs on it before it is signed with `key`.
    void build(const std::string &image, const std::string &key, const std::string &damage = "true") {
        ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " " + image + " ker=ker fs=fs,ver=71.9.0.20 && " +
                        damage + " && minisign -S -s " + key + " -m " + image +
                        " -t 'release 71.9.0.20' >/dev/null 2>&1 </dev/null && " + mkupfw() + " --attach " + image +
                        " " + image + ".minisig"),
                  0);
    }
    int verify(const std::string &args) {
        return shell("cd '" + s.dir + "' && " + mkupfw() + " --verify " + args + " >out 2>err");
    }
    std::string out() { return read_host_file(s.at("out")); }
    std::string err() { return read_host_file(s.at("err")); }
};

TEST_F(MkupfwVerify, GoodOnlyWhenAGivenKeySignedItAndEveryCrcHolds) {
    build("good.bin", "own.key");
    EXPECT_EQ(verify("good.bin own.pub"), 0) << err();
    EXPECT_NE(out().find("signature: good"), std::string::npos) << out();
    EXPECT_NE(out().find("trusted comment: release 71.9.0.20"), std::string::npos);
    EXPECT_NE(out().find("ker: CRC-32"), std::string::npos);
    EXPECT_NE(out().find("fs: CRC-32"), std::string::npos);
    EXPECT_EQ(verify("good.bin other.pub own.pub"), 0) << err();

    // Signed by a key not given.
    EXPECT_EQ(verify("good.bin other.pub"), 1);
    EXPECT_NE(err().find("does not trust"), std::string::npos) << err();

    // A byte changed after signing: the signature no longer holds.
    ASSERT_EQ(shell("cd '" + s.dir + "' && cp good.bin changed.bin && printf '\\001' | "
                    "dd of=changed.bin bs=1 seek=3000 conv=notrunc 2>/dev/null"),
              0);
    EXPECT_EQ(verify("changed.bin own.pub"), 1);
    EXPECT_NE(err().find("bad signature"), std::string::npos) << err();

    // Unsigned.
    ASSERT_EQ(shell("cd '" + s.dir + "' && " + mkupfw() + " plain.bin ker=ker"), 0);
    EXPECT_EQ(verify("plain.bin own.pub"), 1);
    EXPECT_NE(err().find("carries no signature"), std::string::npos) << err();

    // A key file that is not a public key, and no key at all.
    EXPECT_EQ(verify("good.bin own.key"), 2);
    EXPECT_EQ(verify("good.bin"), 2);
}

TEST_F(MkupfwVerify, ASignedImageWhosePayloadDoesNotMatchItsCrcFails) {
    // The payload of ker is damaged before signing: the signature is good,
    // the CRC-32 in the header is not.
    build("bad.bin", "own.key", "printf '\\001' | dd of=bad.bin bs=1 seek=2100 conv=notrunc 2>/dev/null");
    EXPECT_EQ(verify("bad.bin own.pub"), 1);
    EXPECT_NE(out().find("signature: good"), std::string::npos) << out();
    EXPECT_NE(out().find("ker: CRC-32"), std::string::npos);
    EXPECT_NE(out().find("in the header, the payload has"), std::string::npos) << out();
    EXPECT_NE(out().find("fs: CRC-32"), std::string::npos);
    EXPECT_NE(err().find("do not match"), std::string::npos) << err();
}

TEST_F(MkupfwVerify, ReportsTheKernelAndUbiPayloadsAndRefusesWhatNoRecorderStarts) {
    auto ubi = [](std::function<void(sim::UbiSpec &)> change = nullptr) {
        sim::UbiSpec spec;
        spec.volume_lebs = 2;
        if (change) change(spec);
        return sim::make_ubi_image(spec);
    };
    auto text = [](const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); };
    const uint32_t peb = 128 * 1024;
    struct Case {
        const char *what;
        std::function<std::string()> kernel, rootfs;
        int status;
        std::vector<const char *> lines;
    } cases[] = {
        {"both good", [&] { return text(sim::make_kernel_image(9000)); }, [&] { return text(ubi()); }, 0,
         {"ker: kernel image \"Linux-recorder\" for ARM Linux, 9064 bytes, header and data CRCs good",
          "fs: UBI image of 4 erase blocks of 131072 bytes (0 erased), VID headers at 512, data at 2048 (pages of "
          "2048 bytes), image sequence number 0x5EED0001",
          "fs: volume 0 \"rootfs\": 2 blocks reserved, 2 in the image, grows to fill the partition",
          "partition has 6 good erase blocks of 131072 bytes or more"}},
        {"small pages, hardware ECC", [&] { return text(sim::make_kernel_image(100)); },
         [&] {
             return text(ubi([](sim::UbiSpec &u) {
                 u.peb_size = 16384;
                 u.page_size = 512;
                 u.vid_hdr_offset = 512;
             }));
         },
         0, {"fs: UBI image of 4 erase blocks of 16384 bytes (0 erased), VID headers at 512, data at 1024 (pages of "
             "512 or 1024 bytes)"}},
        {"a random kernel", [&] { return text(random_bytes(9000, 4)); }, [&] { return text(ubi()); }, 1,
         {"ker: not a kernel image the boot loader starts: no kernel image magic"}},
        {"kernel data damaged before the build",
         [&] {
             auto k = sim::make_kernel_image(9000);
             k[500] ^= 1;
             return text(k);
         },
         [&] { return text(ubi()); }, 1, {"ker: not a kernel image the boot loader starts: data CRC 0x"}},
        {"a truncated kernel",
         [&] {
             auto k = sim::make_kernel_image(9000);
             k.resize(4000);
             return text(k);
         },
         [&] { return text(ubi()); }, 1, {"the header names 9000 data bytes, the payload holds"}},
        {"a random file system", [&] { return text(sim::make_kernel_image(9000)); },
         [&] { return text(random_bytes(300000, 5)); }, 1, {"fs: not a UBI image: erase block 0: no erase-counter header magic"}},
        {"blocks of two images", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             return text(ubi()) + text(ubi([](sim::UbiSpec &u) { u.vid_hdr_offset = 2048; }));
         },
         1, {"fs: not a UBI image: erase block 4: names VID header offset 2048 and data offset 4096, erase block 0 "
             "names 512 and 2048"}},
        {"a volume-table copy damaged", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             auto u = ubi();
             u[peb + 2048 + 5] ^= 1;
             return text(u);
         },
         1, {"fs: not a UBI image: erase block 1: volume table record 0: volume table record CRC does not match"}},
        {"a block of another image sequence", [&] { return text(sim::make_kernel_image(9000)); },
         [&] {
             auto u = ubi();
             auto other = ubi([](sim::UbiSpec &spec) { spec.image_seq = 9; });
             std::copy(other.begin() + 3 * peb, other.end(), u.begin() + 3 * peb);
             return text(u);
         },
         1, {"fs: not a UBI image: erase block 3: image sequence number 0x00000009, erase block 0 has 0x5EED0001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_host_file(s.at("ker"), c.kernel());
        write_host_file(s.at("fs"), c.rootfs());
        build("case.bin", "own.key");
        EXPECT_EQ(verify("case.bin own.pub"), c.status) << out() << err();
        for (const char *line : c.lines) EXPECT_NE(out().find(line), std::string::npos) << line << "\n" << out();
        if (c.status) {
            EXPECT_NE(err().find("a recorder refuses its kernel or root file system"), std::string::npos);
        }
    }
}

}  // namespace
