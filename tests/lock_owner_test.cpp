// The lock file is root's alone: a lock file another user can open must not
// let that user keep updates out, a sound one stays the same file, and the
// holders the kernel knows (record locks and flocks) are named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/engine.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

constexpr uid_t kNobody = 65534;

// A process beside the test that holds a lock on the board's lock file
// until the test lets it go. `take` runs in the child with the file open
// (opened before any change of user, as a descriptor passed down would be)
// and returns false when it could not lock.
class LockHolder {
public:
    LockHolder(const std::string &host_path, uid_t uid, std::function<bool(int)> take) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) abort();
        fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0) {
            close(ready_[1]);
            close(go_[0]);
            return;
        }
        close(ready_[0]);
        close(go_[1]);
        const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) || !take(fd)) _exit(1);
        char c = 'r';
        if (write(ready_[1], &c, 1) != 1 || read(go_[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    ~LockHolder() { release(); }

    pid_t pid() const { return pid_; }
    // True once the child holds its lock.
    bool holding() {
        char c;
        return read(ready_[0], &c, 1) == 1;
    }
    // Lets the holder go and waits for the child.
    void release() {
        if (go_[1] >= 0) close(go_[1]), close(ready_[0]);
        go_[1] = -1;
        reap();
    }
    // Waits for the child, the holder of the lock or (when it passed the
    // descriptor to a process of its own and ended) not.
    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ready_[2], go_[2];
};

bool shared_flock(int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }
bool exclusive_flock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

struct stat stat_of(const std::string &host_path) {
    struct stat st {};
    EXPECT_EQ(::lstat(host_path.c_str(), &st), 0) << host_path;
    return st;
}

void expect_root_only(const std::string &host_path) {
    const struct stat st = stat_of(host_path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// A lock file as a careless umask or tool left it: readable by everyone.
std::string make_lock_file(TestBoard &board, mode_t mode) {
    const std::string path = board.path("/run/update.lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path;
}

}  // namespace

// Another user who can open a 0644 lock file and hold a lock on it (a
// shared flock, or a read record lock through its read-only descriptor)
// would keep every update out for as long as it liked. The update goes on:
// the file is replaced by a fresh one of root's, and the line names the
// holder it displaced.
TEST(LockOwner, AnotherUsersLockOnAnOpenLockFileKeepsNoUpdateOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
    const std::vector<std::pair<const char *, std::function<bool(int)>>> locks = {
        {"a shared flock", shared_flock},
        {"a read record lock",
         [](int fd) {
             struct flock region {};
             region.l_type = F_RDLCK;
             region.l_whence = SEEK_SET;
             return ::fcntl(fd, F_SETLK, &region) == 0;
         }},
    };
    for (const auto &[what, take] : locks) {
        TestBoard board;
        board.set_conf("LOCK_WAIT_LIMIT", "1");
        const std::string lock_file = make_lock_file(board, 0644);
        const ino_t planted = stat_of(lock_file).st_ino;
        LockHolder nobody(lock_file, kNobody, take);
        ASSERT_TRUE(nobody.holding()) << what;

        const ProgramRun r = run_program(board.dir(), {"-N", "SN-7"});
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(board.boot_env().get("sn"), "SN-7") << what;
        EXPECT_TRUE(has(r.err, "held by process " + std::to_string(nobody.pid()))) << what << ": " << r.err;
        expect_root_only(lock_file);
        const ino_t fresh = stat_of(lock_file).st_ino;
        EXPECT_NE(fresh, planted) << what;
        std::vector<std::string> names;
        ASSERT_EQ(platform::read_directory(board.path("/run").c_str(), &names), 0);
        EXPECT_EQ(names, std::vector<std::string>{"update.lock"}) << what << ": the fresh file is left beside it";
        // The fresh file is the lock from now on, kept in place: a script's
        // flock on it and update keep each other out again.
        ASSERT_EQ(upfw_lock(), 0);
        EXPECT_NE(::system(("flock -n '" + lock_file + "' true").c_str()), 0) << what;
        EXPECT_EQ(upfw_unlock(), 0);
        EXPECT_EQ(stat_of(lock_file).st_ino, fresh) << what;
    }
}

// A flock outlives the process that took it when a process it started
// holds the descriptor on: /proc/locks still names the taker (or, in a
// container, nobody). Its owner cannot be told, and the file is replaced.
TEST(LockOwner, AFlockWhoseTakerHasEndedKeepsNoUpdateOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
    TestBoard board;
    board.set_conf("LOCK_WAIT_LIMIT", "1");
    const std::string lock_file = make_lock_file(board, 0644);
    const ino_t planted = stat_of(lock_file).st_ino;
    LockHolder started(lock_file, kNobody, [](int fd) {
        if (!shared_flock(fd)) return false;
        const pid_t child = fork();
        if (child != 0) _exit(child > 0 ? 0 : 3);  // the taker ends; its child holds on
        return true;
    });
    ASSERT_TRUE(started.holding());
    const pid_t taker = started.pid();
    started.reap();  // gone, not even a zombie
    const ProgramRun r = run_program(board.dir(), {"-N", "SN-8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("sn"), "SN-8");
    EXPECT_TRUE(has(r.err, "held by process " + std::to_string(taker) + " (which has ended") ||
                has(r.err, "held by a process that cannot be named"))
        << r.err;
    EXPECT_NE(stat_of(lock_file).st_ino, planted);
    expect_root_only(lock_file);
}

// A lock file whose mode is wrong but that no other user holds keeps its
// inode (a script waiting on it by name waits on the same file) and gets
// its mode back; a sound one is left exactly as it is.
TEST(LockOwner, ALockFileNobodyElseHoldsStaysInPlace) {
    for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0666)}) {
        TestBoard board;
        const std::string lock_file = make_lock_file(board, mode);
        const ino_t before = stat_of(lock_file).st_ino;
        const Captured c = capture_output([] {
            const int r = upfw_lock();
            upfw_unlock();
            return r;
        });
        EXPECT_EQ(c.result, 0) << std::oct << mode;
        EXPECT_EQ(c.err, "") << std::oct << mode;
        EXPECT_EQ(stat_of(lock_file).st_ino, before) << std::oct << mode;
        expect_root_only(lock_file);
    }
}

// A root process's lock on a lock file with a wrong mode is an update's
// (an older one's): it is waited for, not displaced.
TEST(LockOwner, ARootHolderOfAnOpenLockFileIsWaitedFor) {
    TestBoard board;
    board.set_conf("LOCK_WAIT_LIMIT", "1");
    const std::string lock_file = make_lock_file(board, 0644);
    const ino_t before = stat_of(lock_file).st_ino;
    LockHolder root(lock_file, 0, exclusive_flock);
    ASSERT_TRUE(root.holding());
    const Captured c = capture_output([] { return upfw_lock(); });
    EXPECT_EQ(c.result, -1) << c.err;
    EXPECT_EQ(stat_of(lock_file).st_ino, before);
    root.release();
    EXPECT_EQ(upfw_lock(), 0);
    EXPECT_EQ(upfw_unlock(), 0);
    EXPECT_EQ(stat_of(lock_file).st_ino, before);
    expect_root_only(lock_file);
}

// upfw_lock_holder (and so the dry run) names a process that holds only a
// flock, as a fleet script's `flock /run/update.lock CMD` does, as well as
// one that holds the record lock.
TEST(LockOwner, TheHolderIsNamedWhicheverLockItTook) {
    TestBoard board;
    const std::string lock_file = make_lock_file(board, 0600);
    EXPECT_EQ(upfw_lock_holder(), 0);
    {
        LockHolder script(lock_file, 0, exclusive_flock);
        ASSERT_TRUE(script.holding());
        EXPECT_EQ(upfw_lock_holder(), long(script.pid()));
    }
    {
        LockHolder update(lock_file, 0, [&](int) {
            platform::set_os(&board.os());
            return upfw_lock() == 0;
        });
        ASSERT_TRUE(update.holding());
        EXPECT_EQ(upfw_lock_holder(), long(update.pid()));
    }
    EXPECT_EQ(upfw_lock_holder(), 0);
}

// The recorder's application calling UPFW_run_update while a command-line
// update (or a script under flock) holds the lock is refused, and nothing
// is written.
TEST(LockOwner, UpfwRunUpdateWaitsForTheLockLikeEveryOtherChange) {
    const std::map<int, TestPayload> image_slots = {{0, {3000, v(71, 9, 1, 5)}},
                                                    {1, {9000, v(71, 9, 0, 20)}},
                                                    {2, {20000, v(71, 9, 0, 20)}}};
    struct Case {
        const char *what;
        std::function<bool(TestBoard &, int)> take;
    };
    const std::vector<Case> cases = {
        {"a script's flock", [](TestBoard &, int fd) { return exclusive_flock(fd); }},
        {"another update",
         [](TestBoard &board, int) {
             platform::set_os(&board.os());
             return upfw_lock() == 0;
         }},
    };
    for (const Case &c : cases) {
        TestBoard board;
        board.set_conf("LOCK_WAIT_LIMIT", "1");
        const std::string lock_file = make_lock_file(board, 0600);
        const std::string image = make_test_image(board, "g", image_slots);
        std::vector<std::vector<uint8_t>> before;
        for (int i = 0; i < 8; ++i) before.push_back(board.flash(i));
        LockHolder other(lock_file, 0, [&](int fd) { return c.take(board, fd); });
        ASSERT_TRUE(other.holding()) << c.what;
        const Captured r = capture_output([&] { return UPFW_run_update(image.c_str()); });
        EXPECT_EQ(r.result, -1) << c.what << ": " << r.out << r.err;
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(board.flash(i) == before[i]) << c.what << ": mtd" << i << " changed";
        other.release();
        EXPECT_EQ(upfw_lock_held(), 0) << c.what;
    }
}
