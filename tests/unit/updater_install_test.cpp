// Installing a verified release over a relocatable installation, and refusing
// what must not be installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "updater/archive_install.hpp"
#include "updates/test_support.hpp"

namespace {

using namespace orvanta::updater;
using namespace orvanta::updater::test_support;
namespace fs = std::filesystem;

// Dereferenced without a check while the program starts, so the literal must remain a valid
// semantic version. It has to stay below 2.1.0, the release that the tests here offer as an
// update.
const auto running = *orvanta::config::parse_semantic_version("2.0.8");
constexpr std::string_view apt_advice = "run sudo apt update && sudo apt install --only-upgrade orvanta";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture for each test, so every test has its own folder and none sees
// another's installation. The order of the members matters: apps is made from dir and root from
// apps, and members are initialised in the order they are declared.
class UpdaterInstallTest : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path apps = dir / "apps";
    const fs::path root = apps / "orvanta";

    // Compares the program's text, a file that only the old tree has, and the listing of the
    // parent folder. The listing catches what the first two would miss: a staging folder or a
    // set-aside tree left next to the installation.
    void expect_untouched(const char* what) const {
        EXPECT_EQ(read_file(root / "bin" / "orvanta"), "#!/bin/sh\necho old\n") << what;
        EXPECT_TRUE(fs::exists(root / "share" / "orvanta" / "old.txt")) << what;
        EXPECT_EQ(listing(apps), std::vector<std::string>{"orvanta"}) << what << ": nothing left beside it";
    }
};

// Goes through the layouts in turn: the relocatable tree, the same tree marked as a deb, the
// single folder of the Windows setup, and a build folder without a usable mark.
TEST_F(UpdaterInstallTest, TheInstallationIsFoundFromItsProgram) {
    make_installation(root, "old");
    const auto found = find_installation(root / "bin" / "orvanta");
    ASSERT_TRUE(found) << found.error().reason;
    // Both sides are compared in canonical form, because the temporary folder may itself be
    // reached through a symbolic link and the same place would then have two spellings.
    EXPECT_EQ(found->root, fs::canonical(root));
    // The lookup starts at bin/orvanta but has to name the program in lib/orvanta, not the path it
    // was given.
    EXPECT_EQ(found->executable, fs::canonical(root / "lib" / "orvanta" / "orvanta"));
    EXPECT_EQ(found->kind, PackageKind::Archive);
    EXPECT_TRUE(check_installable(*found));

    make_installation(dir / "deb", "old", "deb");
    const auto deb = find_installation(dir / "deb" / "bin" / "orvanta");
    ASSERT_TRUE(deb) << deb.error().reason;
    EXPECT_EQ(deb->kind, PackageKind::Deb);

    // The Windows setup's one folder: the program with its mark beside it.
    write_file(dir / "setup" / "orvanta.exe", "");
    // The mark ends in CR LF here, and the line ending must not keep it from being recognised as
    // nsis.
    write_file(dir / "setup" / "package-kind", "nsis\r\n");
    const auto setup = find_installation(dir / "setup" / "orvanta.exe");
    ASSERT_TRUE(setup) << setup.error().reason;
    EXPECT_EQ(setup->kind, PackageKind::Nsis);
    EXPECT_EQ(setup->root, fs::canonical(dir / "setup"));
    EXPECT_TRUE(check_installable(*setup));

    // A development build has no package mark; a mark elsewhere is not one.
    write_file(dir / "build" / "orvanta", "");
    // The text of this mark is a valid one; only its place is wrong. The program lies directly in
    // build, so the mark would have to be beside it, as in the setup folder above.
    write_file(dir / "build" / "lib" / "orvanta" / "package-kind", "archive");
    const auto development = find_installation(dir / "build" / "orvanta");
    ASSERT_FALSE(development);
    EXPECT_EQ(development.error().kind, ErrorKind::Installation);
    EXPECT_TRUE(contains(development.error().reason, "not installed from a release package"));
}

// Checks the refusal twice: from check_installable alone, and from download_and_install, which
// must reach the same answer before it uses the network.
TEST_F(UpdaterInstallTest, ADebInstallationIsLeftToThePackageManager) {
    const auto installation = make_installation(root, "old", "deb");
    const auto refused = check_installable(installation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::PackageManager);
    // The reason has to carry the command to run, since the user gets no update from the app in
    // this case.
    EXPECT_TRUE(contains(refused.error().reason, apt_advice)) << refused.error().reason;

    // Refused before anything is fetched: this release's server does not exist.
    const TestKey key;
    // The error kind is what proves the order: an attempt to fetch from this address would end in
    // a transport error, not in PackageManager.
    const Updater updater(Settings{"https://127.0.0.1:1/latest.json", key.public_key()}, running);
    Release release;
    release.version = "2.1.0";
    release.url = "https://127.0.0.1:1/orvanta.tar.gz";
    release.file_name = "orvanta.tar.gz";
    // The trusted comment fits the file name and version of the release. The signed content is a
    // mere "x", which does not matter because no file is ever fetched to compare with it.
    release.signature = key.sign("x", trusted_comment("orvanta.tar.gz", "2.1.0"));
    const auto installed = download_and_install(updater, release, installation);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, ErrorKind::PackageManager);
}

// The whole path in one go: an archive is packed and signed, offered through a manifest, found by
// check() and then installed over the old tree.
TEST_F(UpdaterInstallTest, ASignedReleaseArchiveReplacesTheInstallationInOneStep) {
    const auto installation = make_installation(root, "old");
    const fs::path www = dir / "www";
    const std::string name = "orvanta-2.1.0-linux-x86_64.tar.gz";
    write_tar_gz(www / name, release_tree("orvanta-2.1.0", "new"));
    const TestKey key;
    const ReleaseServer server(www);
    // The order of the steps above is fixed. The signature covers the bytes of the finished
    // archive, so that must be written first, and the addresses come from the server, so it must
    // exist before the manifest can name them.
    nlohmann::json manifest = {{"version", "2.1.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", server.url("/files/" + name)},
                                   {"signature", key.sign(read_file(www / name), trusted_comment(name, "2.1.0"))}}}}}};
    write_file(www / "latest.json", manifest.dump());

    Options options;
    // Fixed by hand to match the manifest's one platform entry, so that the result does not depend
    // on the machine running the test.
    options.platform = "linux-x86_64";
    options.test_authority = test_authority();
    options.download_root = dir / "downloads";
    fs::create_directories(options.download_root);
    const Updater updater(Settings{server.url("/files/latest.json"), key.public_key()}, running, options);
    const auto release = updater.check();
    ASSERT_TRUE(release) << release.error().reason;

    const auto installed = download_and_install(updater, *release, installation);
    ASSERT_TRUE(installed) << installed.error().reason;
    EXPECT_EQ(installed->version, "2.1.0");
    // The path is the same as before although the file behind it is new, so a path noted before
    // the update still leads to the program.
    EXPECT_EQ(installed->executable, installation.executable);
    EXPECT_EQ(read_file(root / "bin" / "orvanta"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::exists(root / "share" / "orvanta" / "new.txt"));
    // The old tree is replaced, not merged with the new one: a file that the release no longer has
    // must disappear.
    EXPECT_FALSE(fs::exists(root / "share" / "orvanta" / "old.txt"));
    // Reading the link itself shows that it was unpacked as a link with its relative target. The
    // next check reads through it, which shows that the target arrived too.
    EXPECT_EQ(fs::read_symlink(root / "lib" / "orvanta" / "libcore.so"), "libcore.so.1");
    EXPECT_EQ(read_file(root / "lib" / "orvanta" / "libcore.so"), "new");
    EXPECT_EQ(fs::status(root / "bin" / "orvanta").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(listing(apps), std::vector<std::string>{"orvanta"}) << "the old tree and the staging folder are gone";
    EXPECT_TRUE(listing(options.download_root).empty()) << "the download is gone";
}

// Each case takes a release that would install and spoils one thing, then expects an Installation
// error with a telling reason and an old tree that is exactly as it was.
TEST_F(UpdaterInstallTest, UnfitArchivesAreRefusedAndChangeNothing) {
    using K = Member::Kind;
    const std::string top = "orvanta-2.1.0";
    // Appends to a complete release, so the extra members are the only possible ground for
    // refusal.
    auto release_with = [&](std::vector<Member> extra) {
        auto members = release_tree(top, "new");
        members.insert(members.end(), extra.begin(), extra.end());
        return members;
    };
    // Removes the member whose path matches exactly. A mistyped path would remove nothing, and the
    // case would then fail because the archive is accepted.
    auto release_without = [&](const std::string& path) {
        auto members = release_tree(top, "new");
        std::erase_if(members, [&](const Member& m) { return m.path == top + "/" + path; });
        return members;
    };
    // The reason is only a part of the full message, so a case can leave out wording that it does
    // not care about.
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"an absolute path", release_with({{K::File, "/tmp/orvanta-evil", "x"}}), "absolute or leaves its folder"},
        {"a path with ..", release_with({{K::File, top + "/../evil", "x"}}), "absolute or leaves its folder"},
        {"a link to an absolute path", release_with({{K::Symlink, top + "/bin/sh", "/bin/sh", 0777}}),
         "a link pointing outside it"},
        {"a link climbing out", release_with({{K::Symlink, top + "/lib/escape", "../../../etc", 0777}}),
         "a link pointing outside it"},
        // Each link of the chain stays inside by its text; the file system
        // resolves c first, and c/.. is then the folder above the top.
        {"a chain of links leading out",
         release_with({{K::Folder, top + "/sub", "", 0755},
                       {K::Symlink, top + "/sub/deeper", "..", 0777},
                       {K::Symlink, top + "/c", "sub/deeper", 0777},
                       {K::Symlink, top + "/a", "c/..", 0777}}),
         "a link pointing outside it: a -> c/.."},
        {"a chain of links leading out, the outer link first",
         [&] {
             // The same links as in the case before, but a now comes ahead of c and of the folder
             // sub. When a is read there is no c to follow yet, so judging links one by one as
             // they arrive would miss the way out.
             auto members = release_with({{K::Folder, top + "/sub", "", 0755},
                                          {K::Symlink, top + "/sub/deeper", "..", 0777},
                                          {K::Symlink, top + "/c", "sub/deeper", 0777}});
             members.insert(members.begin(), {K::Symlink, top + "/a", "c/..", 0777});
             return members;
         }(),
         "a link pointing outside it: a -> c/.."},
        {"a first member that is a link instead of the top folder",
         [&] {
             // The link bears the very name of the top folder. Were it accepted as that folder,
             // the members after it would be written through it into /tmp.
             auto members = release_tree(top, "new");
             members.insert(members.begin(), {K::Symlink, top, "/tmp", 0777});
             return members;
         }(),
         "holds no top folder"},
        {"a first member that is a link climbing out",
         [&] {
             // From inside the top folder, ".." is the folder that holds it, one step too far. The
             // link also comes before the top folder's own entry, so the check cannot rely on
             // having seen that first.
             auto members = release_tree(top, "new");
             members.insert(members.begin(), {K::Symlink, top + "/up", "..", 0777});
             return members;
         }(),
         "a link pointing outside it"},
        {"a hard link to outside", release_with({{K::Hardlink, top + "/bin/passwd", "../etc/passwd"}}),
         "absolute or leaves its folder"},
        {"a device file", release_with({{K::CharDevice, top + "/lib/null", ""}}), "a device file"},
        {"a named pipe", release_with({{K::Fifo, top + "/lib/pipe", ""}}), "a named pipe"},
        {"two top folders", release_with({{K::File, "other/file", "x"}}), "more than one top folder"},
        {"files at the top", {{K::File, "orvanta", "x", 0755}}, "holds no top folder"},
        {"no program", release_without("lib/orvanta/orvanta"), "holds no program lib/orvanta/orvanta"},
        {"a link where the program should be",
         [&] {
             // The target stays inside the tree, so the link rule has nothing against it. It is
             // refused because a link does not count as the program, which must be a file.
             auto members = release_without("lib/orvanta/orvanta");
             members.push_back({K::Symlink, top + "/lib/orvanta/orvanta", "orvanta-server", 0777});
             return members;
         }(),
         "holds no program lib/orvanta/orvanta"},
        {"not a relocatable tree", release_without("lib/orvanta/package-kind"), "is not a relocatable Orvanta"},
        {"an empty archive", {}, "is empty"},
    };
    for (const auto& c : cases) {
        // The installation is built anew for each case, so a case that did change something cannot
        // make the following ones fail or pass wrongly.
        fs::remove_all(root);
        const auto installation = make_installation(root, "old");
        write_tar_gz(dir / "release.tar.gz", c.members);
        const auto refused = detail::replace_with_archive(dir / "release.tar.gz", installation);
        // Stops the test here if the archive was accepted, because the lines below read an error
        // that would not exist.
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind, ErrorKind::Installation) << c.what;
        EXPECT_TRUE(contains(refused.error().reason, c.reason)) << c.what << ": " << refused.error().reason;
        expect_untouched(c.what);
    }
    // Seen from apps/orvanta/lib, the "../../../etc" of the climbing link is this folder: the
    // steps lead to orvanta, to apps and to dir.
    EXPECT_FALSE(fs::exists(dir / "etc")) << "nothing was written outside";

    // Not an archive at all.
    write_file(dir / "release.tar.gz", "not gzip");
    fs::remove_all(root);
    // The last case of the table left its installation behind, so it was removed above and a fresh
    // one is made as the argument.
    const auto damaged = detail::replace_with_archive(dir / "release.tar.gz", make_installation(root, "old"));
    ASSERT_FALSE(damaged);
    expect_untouched("not an archive");
}

// The counterpart of the refused chains: the links here are just as winding, but each ends inside
// the top folder, so the release must install with all of them in place.
TEST_F(UpdaterInstallTest, LinksThatStayInsideAreKeptWhereverTheyStand) {
    using K = Member::Kind;
    const std::string top = "orvanta-2.1.0";
    const auto installation = make_installation(root, "old");
    auto members = release_tree(top, "new");
    // First in the archive, before even the top folder.
    members.insert(members.begin(), {K::Symlink, top + "/kind", "lib/orvanta/package-kind", 0777});
    members.push_back({K::Folder, top + "/sub", "", 0755});
    members.push_back({K::Symlink, top + "/sub/deeper", "..", 0777});
    members.push_back({K::Symlink, top + "/c", "sub/deeper", 0777});
    // c leads to sub/deeper and that to "..", which from sub is the top folder. So b ends at
    // lib/orvanta below the top. The refused chain used the same c but went up from it, while this
    // one goes down.
    members.push_back({K::Symlink, top + "/b", "c/lib/./orvanta", 0777});
    write_tar_gz(dir / "release.tar.gz", members);

    const auto replaced = detail::replace_with_archive(dir / "release.tar.gz", installation);
    ASSERT_TRUE(replaced) << replaced.error().reason;
    EXPECT_EQ(read_file(root / "kind"), "archive");
    // The target is kept letter for letter, "./" included; resolving it for the check must not
    // rewrite the link.
    EXPECT_EQ(fs::read_symlink(root / "b"), "c/lib/./orvanta");
    EXPECT_TRUE(fs::equivalent(root / "b", root / "lib" / "orvanta"));
    // A link to the top folder itself still counts as inside.
    EXPECT_TRUE(fs::equivalent(root / "sub" / "deeper", root));
}

// Replacing the whole folder would delete the files of other programs, so one foreign entry is
// enough to refuse. The entries are tried one at a time, in bin, in lib and directly in the root.
TEST_F(UpdaterInstallTest, AFolderSharedWithOtherProgramsIsNotReplaced) {
    // As if the archive had been unpacked into /usr/local or ~/.local.
    const auto installation = make_installation(root, "old");
    write_file(root / "bin" / "other-tool", "");
    write_tar_gz(dir / "release.tar.gz", release_tree("orvanta-2.1.0", "new"));
    auto refused = detail::replace_with_archive(dir / "release.tar.gz", installation);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(contains(refused.error().reason, "holds bin/other-tool, which is not part of Orvanta"))
        << refused.error().reason;

    // The previous foreign entry goes before the next is added, so that each message can only be
    // about the one under test.
    fs::remove(root / "bin" / "other-tool");
    fs::create_directories(root / "lib" / "python3");
    refused = detail::replace_with_archive(dir / "release.tar.gz", installation);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(contains(refused.error().reason, "lib/python3, which is not part of Orvanta"))
        << refused.error().reason;

    // fs::remove deletes a folder only if it is empty, which python3 still is.
    fs::remove(root / "lib" / "python3");
    fs::create_directories(root / "include");
    refused = detail::replace_with_archive(dir / "release.tar.gz", installation);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(contains(refused.error().reason, "holds include, which is not part of Orvanta"))
        << refused.error().reason;
    fs::remove(root / "include");
    // With the foreign entries gone, the tree must equal the one made at the start, which covers
    // all three refusals at once.
    expect_untouched("a shared folder");
}

TEST_F(UpdaterInstallTest, UnpackedFilesLoseSetIdAndOthersWriteBits) {
    const auto installation = make_installation(root, "old");
    auto members = release_tree("orvanta-2.1.0", "new");
    // 06777 is set-user-ID and set-group-ID plus read, write and execute for everyone. Without
    // 06000 and without the write bits 022 for group and others, 0755 is left.
    members.push_back({Member::Kind::File, "orvanta-2.1.0/lib/orvanta/orvanta-helper", "x", 06777});
    write_tar_gz(dir / "release.tar.gz", members);
    const auto replaced = detail::replace_with_archive(dir / "release.tar.gz", installation);
    ASSERT_TRUE(replaced) << replaced.error().reason;
    struct stat info {};
    ASSERT_EQ(::stat((root / "lib" / "orvanta" / "orvanta-helper").c_str(), &info), 0);
    // The mask drops the file type from st_mode but keeps the set-ID bits, so one that survived
    // would show up.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace

namespace {

// The one reader of the package mark, shared by the updater and the page
// interface's app.bundleType.
TEST(PackageKindTest, TheMarkIsReadAsWrittenWithoutTrailingWhiteSpace) {
    TempDir dir;
    // White space goes from the end only, so "two words" keeps its inner space. An empty mark
    // gives an empty string, which is not the same as the missing file checked at the end.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"deb", "deb"}, {"archive\n", "archive"}, {"deb \r\n", "deb"}, {"", ""}, {"two words\n", "two words"},
    };
    for (const auto& [content, expected] : cases) {
        write_file(dir / "package-kind", content);
        EXPECT_EQ(read_package_kind(dir.path()), expected) << content;
    }
    fs::remove(dir / "package-kind");
    // Without the file there is no value at all, which lets callers tell an unmarked folder from
    // one with an empty mark.
    EXPECT_EQ(read_package_kind(dir.path()), std::nullopt);
}

}  // namespace
