// boardsim takes a board directory's name as a name: one holding a quote
// and a command substitution makes (and remakes, and boots) a board and runs
// nothing, and a name beginning with '-' (an option in the directory's
// place) makes no board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/test_board.h"

namespace {

// The word `text` as the shell reads it back: single quotes, each quote of
// its own written as '\''.
std::string shell_word(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string &command) {
    const int status = ::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Scratch {
    std::string dir;
    Scratch() {
        char pattern[] = "/tmp/boardsim_names.XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() { shell("rm -rf " + shell_word(dir)); }
    // boardsim ARGS run in the scratch directory, its streams kept there.
    int boardsim(const std::string &args) {
        return shell("cd " + shell_word(dir) + " && " + BOARDSIM_PATH + " " + args + " >out 2>err");
    }
    std::string err() const { return read_host_file(dir + "/err"); }
};

TEST(BoardsimBoardName, AQuoteAndACommandSubstitutionInItRunNothing) {
    Scratch s;
    // Closing a quoted word early and running what follows, as a shell
    // command built from the name would.
    const std::string name = "rec' $(touch INJECTED) '; touch INJECTED2; '";
    const std::string board = s.dir + "/" + name;
    ASSERT_EQ(s.boardsim("init " + shell_word(board)), 0) << s.err();
    EXPECT_TRUE(exists(board + "/board.conf"));
    EXPECT_TRUE(exists(board + "/flash/mtd9.bin"));
    // A forced init clears the old board; a boot forgets UBI's attachments.
    ASSERT_EQ(s.boardsim("init " + shell_word(board) + " --force"), 0) << s.err();
    ASSERT_EQ(s.boardsim("boot " + shell_word(board)), 0) << s.err();
    ASSERT_EQ(s.boardsim("run " + shell_word(board) + " -- --show"), 0) << s.err();
    EXPECT_FALSE(exists(s.dir + "/INJECTED"));
    EXPECT_FALSE(exists(s.dir + "/INJECTED2"));
    EXPECT_FALSE(exists(board + "/INJECTED"));
}

TEST(BoardsimBoardName, ANameBeginningWithADashIsRefusedAndMakesNothing) {
    for (const char *name : {"-x", "--help", "--force", "-"}) {
        SCOPED_TRACE(name);
        Scratch s;
        EXPECT_EQ(s.boardsim(std::string("init ") + name), 2);
        EXPECT_TRUE(has(s.err(), "begins with '-'")) << s.err();
        EXPECT_FALSE(exists(s.dir + "/" + name));
    }
    // The same name reached as ./NAME is a board like any other.
    Scratch s;
    EXPECT_EQ(s.boardsim("init ./-x"), 0) << s.err();
    EXPECT_TRUE(exists(s.dir + "/-x/board.conf"));
}

}  // namespace
