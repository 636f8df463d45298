// mkupfw on the build host: an image is never written over one of its own
// payloads, and --verify checks a signed image against given public keys and
// every payload's CRC-32 as a recorder trusting those keys would.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
                        "head -c 9000 /dev/urandom > ker && head -c 20000 /dev/urandom > fs"),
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

}  // namespace
