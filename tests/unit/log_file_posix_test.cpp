// The log file's rules where only a POSIX system can show them: modes of
// what it creates, symbolic links, FIFOs and folders of other users planted
// on the way, and the fallbacks when the shared /tmp is taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_file_fixture.hpp"
#include "server/log_file.hpp"
#include "temp_dir.hpp"

namespace {

using orvanta::test::TempDir;

namespace fs = std::filesystem;
using orvanta::server::append_log_line;
using orvanta::server::LogBase;
using orvanta::server::LogFallbacks;
using orvanta::server::LogLocation;
using orvanta::server::open_sidecar_log;
using orvanta::server::SidecarLogFile;

using orvanta::test::log_relative;
using orvanta::test::read_file;
using orvanta::test::repeated;
using orvanta::test::write_file;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the sticky and set-id bits, so a folder of mode 01700 would not pass for 0700. If lstat fails,
// the zeroed `info` gives 0 and the test goes on with that failure recorded.
unsigned permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every regular file below `root` with its content, symbolic links not followed.
std::map<std::string, std::string> regular_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file() looks through a link to its target, so a link to a file needs the
        // second test to be left out. FIFOs drop out here too, which matters because reading one
        // could block.
        if (entry.is_regular_file() && !entry.is_symlink()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
}

TEST(SidecarLogFileTest, CreatesPrivateFoldersAndFile) {
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    // The returned log is dropped without a record being written, so the modes checked below are
    // those that opening alone gave.
    ASSERT_TRUE(SidecarLogFile::open(where)->has_file());
    for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Orvanta"}) {
        EXPECT_EQ(permissions(dir.path() / folder), 0700u) << folder;
    }
    EXPECT_EQ(permissions(where.path()), 0600u);
}

TEST(SidecarLogFileTest, BaseReachedThroughSymbolicLinkIsUsed) {
    TempDir dir;
    fs::create_directory(dir.path() / "real-home");
    fs::create_directory_symlink(dir.path() / "real-home", dir.path() / "home");
    const auto log = SidecarLogFile::open({(dir.path() / "home").string(), log_relative});
    ASSERT_TRUE(log->has_file());
    append_log_line(*log, "out", "hi");
    // Read through the real folder and not through the link, to show that the record arrived
    // behind it.
    EXPECT_EQ(read_file(dir.path() / "real-home" / log_relative), "[out] hi\n");
}

// The read end of a planted FIFO, held open while the log is opened.
int reader = -1;

// Each setup prepares `base` so that the log must not be opened; `outside` is a
// folder beside it that a planted link may point to.
TEST(SidecarLogFileTest, RunsWithoutFileWhenThePathIsUnsafeOrUnusable) {
    struct Case {
        const char* name;
        // `base` does not exist yet when this runs, so each case creates as much of it as it needs
        // and "base is missing" does nothing. `outside` already holds victim.txt.
        std::function<void(const fs::path& base, const fs::path& outside)> plant;
    };
    const std::vector<Case> cases = {
        {"symbolic link at the file name",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             fs::create_symlink(outside / "victim.txt", base / log_relative);
         }},
        {"dangling symbolic link at the file name",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             // The target does not exist, so an open that followed the link and was allowed to
             // create would make new.txt in `outside`.
             fs::create_symlink(outside / "new.txt", base / log_relative);
         }},
        {"symbolic link as a folder",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directory(base);
             fs::create_directory(outside / "Library");
             fs::create_directory_symlink(outside / "Library", base / "Library");
         }},
        {"FIFO at the file name, with a reader",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             ASSERT_EQ(::mkfifo((base / log_relative).c_str(), 0600), 0);
             // With a reader present, a non-blocking open for writing succeeds on a FIFO, where
             // without one it fails with ENXIO. The log must therefore refuse it for what it is.
             // O_NONBLOCK here lets the read end open without waiting for a writer.
             reader = ::open((base / log_relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         }},
        {"folder at the file name",
         [](const fs::path& base, const fs::path&) { fs::create_directories(base / log_relative); }},
        {"file where a folder belongs",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base / "Library");
             write_file(base / "Library/Logs", "not a folder");
         }},
        {"base is a file", [](const fs::path& base, const fs::path&) { write_file(base, "not a folder"); }},
        {"base is missing", [](const fs::path&, const fs::path&) {}},
    };
    for (const auto& c : cases) {
        // Only the FIFO case sets this global. Without the reset, a later case would close a
        // descriptor number that is no longer its own.
        reader = -1;
        TempDir dir;
        const fs::path base = dir.path() / "base";
        const fs::path outside = dir.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "victim.txt", "untouched\n");
        c.plant(base, outside);
        // Taken after planting, so the comparison below shows only what opening and appending
        // changed. It covers `outside` as well as `base`, but lists no folders.
        const auto before = regular_files(dir.path());

        const auto log = SidecarLogFile::open({base.string(), log_relative});
        // Even on refusal open() returns an object, not null, and appending to it must be a
        // harmless no-op.
        EXPECT_FALSE(log->has_file()) << c.name;
        append_log_line(*log, "out", "must go nowhere");

        EXPECT_EQ(regular_files(dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(outside / "new.txt")) << c.name;
        // Closed only after the append, so the FIFO had a reader during both the open and the
        // write.
        if (reader >= 0) ::close(reader);
    }
}

TEST(SidecarLogFileTest, FolderOfAnotherUserIsNotUsed) {
    TempDir dir;
    fs::create_directories(dir.path() / "Library/Logs");
    // Only `Library` changes hands; `Logs` inside it stays ours. The change needs root, and root
    // could write there regardless, so the refusal expected below must come from looking at the
    // owner and not from a denied permission.
    if (::chown((dir.path() / "Library").c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "changing a folder's owner needs root";
    }
    const auto log = SidecarLogFile::open({dir.path().string(), log_relative});
    EXPECT_FALSE(log->has_file());
    EXPECT_FALSE(fs::exists(dir.path() / "Library/Logs/Orvanta"));
}

// A home, a runtime directory and a stand-in for the shared /tmp, side by side.
struct Places {
    fs::path root, home, runtime, shared_tmp;
    // A cleared `runtime` comes out as an empty string, not as an absent value. The test that
    // clears it therefore resets `runtime_dir` itself.
    LogFallbacks fallbacks() const { return {runtime.string(), shared_tmp.string()}; }
};

// `home` is only named here, not created, because whether and how it exists is what the cases
// vary. The modes are set by fs::permissions after creation, since the umask could take bits away
// from what create_directory makes.
Places make_places(const TempDir& dir) {
    Places places{dir.path(), dir.path() / "home", dir.path() / "run", dir.path() / "tmp"};
    fs::permissions(places.root, fs::perms(0755));  // another user may look in, as in /
    fs::create_directory(places.runtime);
    fs::permissions(places.runtime, fs::perms(0700));
    fs::create_directory(places.shared_tmp);
    // As on a real /tmp, anyone may create entries, but the sticky bit keeps users from renaming
    // or removing those of others.
    fs::permissions(places.shared_tmp, fs::perms(01777));
    return places;
}

// Where the log is expected: a path, or (pattern) a folder of ours made in `shared_tmp`.
struct Expected {
    // With `path` set, the log must report exactly that and `made_folder` is not looked at. With
    // neither set, no log may be open at all.
    std::optional<std::string> path;
    bool made_folder = false;
};

// Checks the reported place first, then appends one record and reads it back from that place. The
// final comparison is exact, so the log must be new or empty when this is called. A failed ASSERT
// leaves only this function, and the calling test goes on with its own checks.
void expect_log_written_where_it_says(const std::shared_ptr<SidecarLogFile>& log, const Places& places,
                                      const Expected& expected, const std::string& name) {
    if (!expected.path && !expected.made_folder) {
        EXPECT_FALSE(log->has_file()) << name;
        EXPECT_EQ(log->path(), std::nullopt) << name;
        return;
    }
    ASSERT_TRUE(log->has_file()) << name;
    ASSERT_TRUE(log->path()) << name;
    if (expected.path) {
        EXPECT_EQ(*log->path(), *expected.path) << name;
    } else {
        // The folder's full name can't be known beforehand, so it is checked piece by piece:
        // directly in `shared_tmp`, with the expected prefix, holding sidecar.log, and closed to
        // others.
        const fs::path folder = fs::path(*log->path()).parent_path();
        EXPECT_EQ(folder.parent_path(), places.shared_tmp) << name;
        EXPECT_TRUE(folder.filename().string().starts_with("orvanta-log-")) << name;
        EXPECT_EQ(fs::path(*log->path()).filename(), "sidecar.log") << name;
        EXPECT_EQ(permissions(folder), 0700u) << name;
    }
    append_log_line(*log, "out", "hello");
    EXPECT_EQ(read_file(*log->path()), "[out] hello\n") << name;
}

TEST(OpenSidecarLogTest, UnderTheUsersHomeFollowsTheUsersLinksAndCreatesWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(const Places&)> prepare;
        std::function<Expected(const Places&)> expected;
        // Runs after the record was written, so a case can look at where it ended up. Cases
        // without such a look get this empty default.
        std::function<void(const Places&)> check = [](const Places&) {};
    };
    // The log reports its path as spelled through `home`, even where a link on the way leads the
    // bytes to another folder.
    const auto in_home = [](const Places& p) { return Expected{(p.home / log_relative).string()}; };
    const std::vector<Case> cases = {
        {"a plain home", [](const Places& p) { fs::create_directory(p.home); }, in_home},
        {"Library is the user's link to a synced folder",
         [](const Places& p) {
             fs::create_directory(p.home);
             fs::create_directories(p.root / "sync" / "Library");
             fs::create_directory_symlink(p.root / "sync" / "Library", p.home / "Library");
         },
         in_home,
         [](const Places& p) {
             EXPECT_EQ(read_file(p.root / "sync" / "Library" / "Logs/Orvanta/sidecar.log"), "[out] hello\n");
         }},
        {"home is a link",
         [](const Places& p) {
             fs::create_directory(p.root / "real-home");
             fs::create_directory_symlink(p.root / "real-home", p.home);
         },
         in_home},
        {"home does not exist", [](const Places&) {}, in_home},
        {"the log is the user's link to an existing file",
         [](const Places& p) {
             fs::create_directories(p.home / "Library/Logs/Orvanta");
             // The target has to exist, since a dangling link is refused in the next case, and has
             // to be empty for the exact comparison of its content.
             write_file(p.root / "kept.log", "");
             fs::create_symlink(p.root / "kept.log", p.home / log_relative);
         },
         in_home, [](const Places& p) { EXPECT_EQ(read_file(p.root / "kept.log"), "[out] hello\n"); }},
        {"a dangling link is not created through: a place of our own instead",
         [](const Places& p) {
             fs::create_directories(p.home / "Library/Logs/Orvanta");
             fs::create_symlink(p.root / "elsewhere.log", p.home / log_relative);
         },
         [](const Places& p) { return Expected{(p.runtime / "Orvanta/sidecar.log").string()}; },
         [](const Places& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / "elsewhere.log"))); }},
        {"Library is a file: a place of our own instead",
         [](const Places& p) {
             // A file stands where a folder is needed, so nothing below HOME can be opened and the
             // runtime directory is the next choice. The check afterwards shows that the file was
             // neither replaced nor written to.
             fs::create_directory(p.home);
             write_file(p.home / "Library", "not a folder\n");
         },
         [](const Places& p) { return Expected{(p.runtime / "Orvanta/sidecar.log").string()}; },
         [](const Places& p) { EXPECT_EQ(read_file(p.home / "Library"), "not a folder\n"); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Places places = make_places(dir);
        c.prepare(places);
        // LogBase::Home is what allows links here: the same link as a folder makes
        // SidecarLogFile::open refuse a location given without a kind.
        const auto log = open_sidecar_log({places.home.string(), log_relative, LogBase::Home}, places.fallbacks());
        expect_log_written_where_it_says(log, places, c.expected(places), c.name);
        c.check(places);
    }
}

// Hands `path` (a link itself, not what it points to) to another user
// (nobody), as if that user had made it.
bool give_to_another_user(const fs::path& path) { return ::lchown(path.c_str(), 65534, 65534) == 0; }

TEST(OpenSidecarLogTest, AHomeOthersCanReachIntoLeadsNowhereTheyChose) {
    // Each case plants, as another user, something on the way to the log;
    // its `victim` must stay as it was.
    struct Case {
        const char* name;
        std::function<void(const Places&)> plant;
        bool log_in_home = false;  // nothing planted after all: HOME is used
    };
    const auto shared_home = [](const Places& p) {
        fs::create_directory(p.home);
        // Sticky, so others can add entries but not swap ours. The last case shows that such a
        // HOME is still used when nobody planted anything in it.
        fs::permissions(p.home, fs::perms(01777));  // as HOME=/tmp
    };
    const auto their_folder = [](const Places& p) {
        fs::create_directory(p.root / "theirs");
        ASSERT_TRUE(give_to_another_user(p.root / "theirs"));
    };
    // Comes before the cases because their setups assert that the change of owner worked; without
    // root they would fail instead of being skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const std::vector<Case> cases = {
        {"a shared HOME, their Library a link to their folder",
         [&](const Places& p) {
             shared_home(p);
             their_folder(p);
             fs::create_directory_symlink(p.root / "theirs", p.home / "Library");
             ASSERT_TRUE(give_to_another_user(p.home / "Library"));
         }},
        {"a shared HOME, their sidecar.log a link to the user's .profile",
         [&](const Places& p) {
             shared_home(p);
             fs::create_directories(p.home / "Library/Logs/Orvanta");
             // `victim` is written before the plant runs, so this link is not dangling. It has to
             // be refused because of who made it, not because its target is absent.
             fs::create_symlink(p.root / "victim", p.home / log_relative);
             // The change of owner acts on the link itself, so sidecar.log becomes the other
             // user's while `victim` stays ours.
             for (const char* planted : {"Library", "Library/Logs", "Library/Logs/Orvanta", log_relative})
                 ASSERT_TRUE(give_to_another_user(p.home / planted));
         }},
        {"a shared HOME, their link at sidecar.log in folders that are the user's",
         [&](const Places& p) {
             shared_home(p);
             fs::create_directories(p.home / "Library/Logs/Orvanta");
             // All folders on the way are ours here and only the link is not. Looking at the
             // owners of folders alone would let this case through.
             fs::permissions(p.home / "Library/Logs/Orvanta", fs::perms(01777));
             fs::create_symlink(p.root / "victim", p.home / log_relative);
             ASSERT_TRUE(give_to_another_user(p.home / log_relative));
         }},
        {"HOME made by another user",
         [&](const Places& p) {
             fs::create_directory(p.home);
             ASSERT_TRUE(give_to_another_user(p.home));
         }},
        {"HOME others may write to, not sticky",
         [&](const Places& p) {
             fs::create_directory(p.home);
             // Without the sticky bit others could rename or remove what is ours in HOME, so a
             // path that was checked could be exchanged afterwards. That is the difference from
             // the 01777 of `shared_home`.
             fs::permissions(p.home, fs::perms(0777));
         }},
        {"HOME inside another user's folder",
         [&](const Places& p) {
             their_folder(p);
             // Both the link and the folder it leads to are ours, but the folder lies in one whose
             // owner can replace it. The refusal therefore depends on the folders above the target
             // too.
             fs::create_directory(p.root / "theirs" / "home");
             fs::create_directory_symlink(p.root / "theirs" / "home", p.home);
         }},
        {"the user's own link to another user's folder",
         [&](const Places& p) {
             fs::create_directory(p.home);
             their_folder(p);
             // A link of the user's own is followed in a plain home, but here it ends in a folder
             // that another user controls, so its maker alone does not decide.
             fs::create_directory_symlink(p.root / "theirs", p.home / "Library");
         }},
        {"a shared HOME with nothing planted in it", shared_home, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Places places = make_places(dir);
        write_file(places.root / "victim", "# the user's profile\n");
        c.plant(places);
        const auto log = open_sidecar_log({places.home.string(), log_relative, LogBase::Home}, places.fallbacks());
        // make_places gives a private runtime directory, so a refused HOME leads there and not to
        // a new folder in `shared_tmp`.
        const fs::path expected = c.log_in_home ? places.home / log_relative : places.runtime / "Orvanta/sidecar.log";
        expect_log_written_where_it_says(log, places, {expected.string()}, c.name);
        EXPECT_EQ(read_file(places.root / "victim"), "# the user's profile\n") << c.name;
        // Only some cases make this folder. The file listing would miss empty folders, so the two
        // checks after it look for the first folder the log would have created behind each link.
        if (fs::exists(places.root / "theirs")) {
            EXPECT_TRUE(regular_files(places.root / "theirs").empty()) << c.name << ": nothing in their folder";
            EXPECT_FALSE(fs::exists(places.root / "theirs" / "Logs")) << c.name;
            EXPECT_FALSE(fs::exists(places.root / "theirs" / "home" / "Library")) << c.name;
        }
    }
}

// Makes `folder` as another user (nobody), as someone sharing /tmp could.
bool make_folder_as_another_user(const fs::path& folder) {
    // mkdir itself runs as the other user, with root's supplementary groups dropped, so the folder
    // comes about as it would in a shared /tmp. The path stands in single quotes and so must not
    // contain one.
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir '" + folder.string() + "'";
    // Fails when setpriv is absent, when the ids can't be changed, or when mkdir fails; the caller
    // then skips. The owner is confirmed below instead of being inferred from the exit status.
    if (std::system(command.c_str()) != 0) return false;
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && info.st_uid == 65534;
}

TEST(OpenSidecarLogTest, WhenTheSharedTmpIsTakenTheLogGoesToAPlaceOfOurOwn) {
    struct Case {
        const char* name;
        // Takes `Places` by non-const reference because some cases clear or redirect a path, not
        // just change the disk.
        std::function<void(Places&)> prepare;
        std::function<Expected(const Places&)> expected;
    };
    const auto in_runtime = [](const Places& p) { return Expected{(p.runtime / "Orvanta/sidecar.log").string()}; };
    const auto in_own_folder = [](const Places&) { return Expected{std::nullopt, true}; };
    const std::vector<Case> cases = {
        {"to the runtime directory", [](Places&) {}, in_runtime},
        {"to a folder of our own without a runtime directory", [](Places& p) { p.runtime.clear(); }, in_own_folder},
        {"to a folder of our own when others may enter the runtime directory",
         [](Places& p) { fs::permissions(p.runtime, fs::perms(0755)); }, in_own_folder},
        {"to a folder of our own when the runtime directory is another user's",
         [](Places& p) { ASSERT_EQ(::chown(p.runtime.c_str(), 65534, 65534), 0); }, in_own_folder},
        {"nowhere when no place of our own can be made either",
         [](Places& p) {
             p.runtime.clear();
             // Only the fallback moves to a folder that does not exist. The location first tried
             // was already built from the old value of `shared_tmp`.
             p.shared_tmp = p.root / "missing";
         },
         [](const Places&) { return Expected{}; }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Places places = make_places(dir);
        if (!make_folder_as_another_user(places.shared_tmp / "Library")) {
            GTEST_SKIP() << "acting as another user needs root and setpriv";
        }
        // Must be built before `prepare` runs, so that the log is first tried in the folder where
        // `Library` was taken, even in the case that changes `shared_tmp` afterwards.
        const LogLocation shared{places.shared_tmp.string(), log_relative, LogBase::Shared};
        c.prepare(places);
        LogFallbacks fallbacks = places.fallbacks();
        // Turns the cleared path into "no runtime directory"; passed on as it is, it would be an
        // empty name.
        if (places.runtime.empty()) fallbacks.runtime_dir.reset();
        const auto log = open_sidecar_log(shared, fallbacks);
        expect_log_written_where_it_says(log, places, c.expected(places), c.name);
        // Spelled from `dir`, because `places.shared_tmp` may point elsewhere by now.
        EXPECT_FALSE(fs::exists(dir.path() / "tmp/Library/Logs")) << c.name << ": nothing went into the squat";
    }
}

TEST(OpenSidecarLogTest, AnUntakenSharedTmpIsUsed) {
    TempDir dir;
    const Places places = make_places(dir);
    // A usable runtime directory exists here too, so this also fixes the order: the shared place
    // comes before the fallbacks when nobody has taken it.
    const auto log = open_sidecar_log({places.shared_tmp.string(), log_relative, LogBase::Shared}, places.fallbacks());
    expect_log_written_where_it_says(log, places, {(places.shared_tmp / log_relative).string()}, "untaken");
}

// A file system of its own of `bytes`, mounted in a mount namespace of this
// process's own, so that a full disk is real and touches nobody else.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes) {
        // Static, so the process leaves its old mount namespace once and later objects reuse the
        // new one. The steps depend on their order: after unshare, the mounts are made private so
        // that nothing mounted below propagates back. If a step fails, `mounted()` stays false and
        // the tests skip.
        static const bool own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = own_namespace && ::mount("orvanta-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH works even while a file on the mount is still open. This body runs before
        // `dir_` is destroyed, so the temporary folder is no longer a mount point when it is
        // cleaned up.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

    // Takes all the room there is but `left` bytes (whole pages).
    void fill_all_but(std::size_t left) {
        // Sets the room aside first, fills the rest until a write fails, then gives it back.
        // Writing up to a computed size instead would have to account for what the file system
        // itself uses.
        write_file(path() / "reserve", std::string(left, 'r'));
        const int filler = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(64 * 1024, 'f');
        // A short write near the end is still positive, so the loop tries again and stops only
        // when nothing more fits.
        while (::write(filler, block.data(), block.size()) > 0) {}
        ::close(filler);
        fs::remove(path() / "reserve");
    }
    // The filler was closed after writing, so removing it frees its pages at once. A second call
    // finds no file, which fs::remove reports as false without throwing.
    void make_room() { fs::remove(path() / "filler"); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// `text` cut every `size` bytes (which must fall between its characters).
std::vector<std::string> in_parts(const std::string& text, std::size_t size) {
    std::vector<std::string> parts;
    // The last part may be shorter. An empty text gives no part at all, and append_in_parts would
    // then write no record.
    for (std::size_t at = 0; at < text.size(); at += size) parts.push_back(text.substr(at, size));
    return parts;
}

void append_in_parts(SidecarLogFile& log, const std::vector<std::string>& parts) {
    // The flag is true for the last part only, which ends the record.
    for (std::size_t i = 0; i < parts.size(); ++i) log.append_part("out", parts[i], i + 1 == parts.size());
}

TEST(SidecarLogFileTest, ALongRunOfOneWhiteSpaceCharacterNeedsNoRoomBesideTheRecord) {
    // Held anywhere on the disk, the run would need twice the room the record does.
    struct Case {
        const char* name;
        std::string run;
    };
    const std::vector<Case> cases = {
        {"spaces", std::string(3 * 1024 * 1024, ' ')},
        {"ideographic spaces", repeated("\u3000", 1024 * 1024)},
        {"tabs after spaces", std::string(1536 * 1024, ' ') + std::string(1536 * 1024, '\t')},
    };
    for (const auto& c : cases) {
        SmallFileSystem disk(4 * 1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << "a file system of its own needs root";
        const LogLocation where{disk.path().string(), log_relative};
        {
            const auto log = SidecarLogFile::open(where);
            ASSERT_TRUE(log->has_file());
            std::vector<std::string> parts = {"x"};
            // 99999 is divisible by 3, so a cut falls between ideographic spaces, after 33333 of
            // them, and each part remains valid UTF-8.
            for (auto& part : in_parts(c.run, 99999)) parts.push_back(std::move(part));
            parts.push_back("y");
            append_in_parts(*log, parts);
        }
        const std::string written = read_file(where.path());
        // The 9 bytes are the 6 of "[out] ", the "x", the "y" and the line end. The content is
        // compared with EXPECT_TRUE so that a failure does not print megabytes.
        EXPECT_EQ(written.size(), c.run.size() + 9) << c.name;
        EXPECT_TRUE(written == "[out] x" + c.run + "y\n") << c.name;
    }
}

TEST(SidecarLogFileTest, ARecordCutShortByAFullDiskIsSaidToBeIncompleteOnceThereIsRoomAgain) {
    const std::string long_text(200 * 1024, 'a');
    const std::string lost_record = "[err] lost\n";
    struct Case {
        const char* name;
        std::function<void(SidecarLogFile&, SmallFileSystem&)> write_while_full;
        // Counts the 6 bytes of the tag and the line end. The trailing spaces of the last part are
        // not counted, as they would not have been written anyway: 6 + 307200 + 1 = 307207.
        std::size_t record_size;  // of the record cut short
        char letter;
    };
    const std::vector<Case> cases = {
        {"a record in one piece, then one that finds no room at all",
         [&](SidecarLogFile& log, SmallFileSystem&) {
             append_log_line(log, "out", long_text);
             append_log_line(log, "err", "lost");
         },
         6 + long_text.size() + 1, 'a'},
        {"a record in parts, with room again before its last parts: they are left out, not written after a gap",
         [](SidecarLogFile& log, SmallFileSystem& disk) {
             const std::string part(100 * 1024, 'b');
             // 100 KiB into 64 KiB of room: the cut happens in this part. The two after it would
             // fit once the filler is gone, but writing them would join text that was never
             // adjacent.
             log.append_part("out", part, false);
             disk.make_room();
             log.append_part("out", part, false);
             log.append_part("out", part + "   ", true);
         },
         6 + 300 * 1024 + 1, 'b'},
    };
    for (const auto& c : cases) {
        SmallFileSystem disk(1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << "a file system of its own needs root";
        const LogLocation where{disk.path().string(), log_relative};
        const auto log = SidecarLogFile::open(where);
        ASSERT_TRUE(log->has_file());
        // Done after opening, so the log's folders and file already exist and only the records run
        // out of room.
        disk.fill_all_but(64 * 1024);
        c.write_while_full(*log, disk);
        disk.make_room();
        append_log_line(*log, "out", "after");

        // The record as far as it reached the file, then its line end and what was lost.
        const std::string written = read_file(where.path());
        // The length of what reached the file, tag included, as the "\n" found here is the one
        // that closes the broken line.
        const std::size_t reached = written.find("\n[log] ");
        ASSERT_NE(reached, std::string::npos) << c.name;
        // At least one letter beyond the tag arrived and something is missing, so the subtractions
        // below can't wrap around.
        ASSERT_GT(reached, 6u) << c.name;
        ASSERT_LT(reached, c.record_size) << c.name;
        const bool whole_record_lost_too = c.letter == 'a';
        // For example, if 65536 of the first case's 204807 bytes arrived, 139271 are missing, and
        // the 11 of the lost "[err]" record make it 139282. The cut record's own line end counts
        // as missing although one is written in its place.
        const std::size_t missing = c.record_size - reached + (whole_record_lost_too ? lost_record.size() : 0);
        const std::string expected = "[out] " + std::string(reached - 6, c.letter) +
                                     "\n[log] the server's output above is incomplete: " + std::to_string(missing) +
                                     " bytes could not be written (No space left on device)\n[out] after\n";
        EXPECT_TRUE(written == expected) << c.name << "\n" << written.substr(reached);
    }
}

}  // namespace
