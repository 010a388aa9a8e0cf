// Checking and downloading against a release server on loopback HTTPS whose
// certificate comes from a test authority that only these transfers trust.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/test_support.hpp"

namespace {

using namespace orvanta::updater;
using namespace orvanta::updater::test_support;
using minisign::Algorithm;
using nlohmann::json;

// The same name appears in the address, in the trusted comment and as the name of the downloaded
// file. A release is refused when the comment and the address disagree, so the tests take it from
// here.
const std::string artefact_name = "orvanta-2.1.0-linux-x86_64.tar.gz";
// Every verdict on whether a release is newer is relative to this version: 2.0.7 and 2.0.8 are
// refused, 2.1.0 is offered. The literal is dereferenced unchecked and must stay valid.
const auto running = *orvanta::config::parse_semantic_version("2.0.8");

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the permission, set-ID and sticky bits and drops the file type, so the result can be
// compared with plain octal numbers.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Holds one release server, its key and the folders it works with, made anew for each test. The
// members depend on their order: www and downloads are built from dir, and server comes last so
// that it is destroyed first, while the folder it serves still exists.
class UpdaterReleaseTest : public ::testing::Test {
protected:
    TempDir dir;
    const std::filesystem::path www = dir / "www";
    const std::filesystem::path downloads = dir / "downloads";
    TestKey key;
    std::string artefact;
    std::optional<ReleaseServer> server;

    void SetUp() override {
        std::filesystem::create_directories(www);
        std::filesystem::create_directories(downloads);
        // The alphabet over and over, 20000 bytes in all. The size matters to the test with a
        // limit of 1000 bytes, which needs an artefact well above it.
        for (int i = 0; i < 20000; ++i) artefact += static_cast<char>('a' + i % 26);
        write_file(www / artefact_name, artefact);
        // The server is an optional because it is built only here, once the folder it serves
        // exists and has the artefact in it.
        server.emplace(www);
    }

    // The base for every updater in these tests. Without the test authority the server's
    // certificate would not be accepted, and download_root keeps downloads where the tests can
    // list them.
    Options options() const {
        Options options;
        options.platform = "linux-x86_64";
        options.test_authority = test_authority();
        options.download_root = downloads;
        // Short, so that the tests with a stalling server end quickly. Their expected messages say
        // "for 1 s", so they must change along with this value.
        options.stall_timeout = std::chrono::seconds(1);
        options.connect_timeout = std::chrono::seconds(10);
        return options;
    }

    Updater updater(const std::string& endpoint_path = "/files/latest.json", Options opts = {}) const {
        // Options without a test authority are taken as not given and replaced as a whole. A
        // caller that wants to change one setting must therefore start from options(), or the
        // change is lost.
        if (!opts.test_authority) opts = options();
        return Updater(Settings{server->url(endpoint_path), key.public_key()}, running, opts);
    }

    // The Windows entry is there in every manifest, with a signature that is none. It must not
    // disturb a check for linux-x86_64, and it keeps the platforms from being empty when a test
    // removes the Linux entry.
    json manifest(const std::string& version, const std::string& url, const std::string& signature) const {
        return {{"version", version},
                {"notes", "Faster start-up."},
                {"pub_date", "2025-10-01T12:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", url}, {"signature", signature}}},
                  {"windows-x86_64",
                   {{"url", server->url("/files/orvanta-2.1.0-windows-x86_64.msi")}, {"signature", "x"}}}}}};
    }

    // A release of the artefact, correctly signed unless a case changes something.
    json good_manifest(Algorithm algorithm = Algorithm::Prehashed) const {
        return manifest("2.1.0", server->url("/files/" + artefact_name),
                        key.sign(artefact, trusted_comment(artefact_name, "2.1.0"), algorithm));
    }

    // Overwrites the one manifest that the server offers, so the next check sees the new document
    // without a restart of the server.
    void publish(const json& document) const { write_file(www / "latest.json", document.dump(2)); }
};

// The good path, from the manifest to the verified file, run once for each kind of minisign
// signature.
TEST_F(UpdaterReleaseTest, ANewerSignedReleaseIsOfferedDownloadedAndVerified) {
    // A legacy signature is made over the file itself and a prehashed one over its BLAKE2b hash,
    // so verifying them takes different paths, and both have to work.
    for (const auto algorithm : {Algorithm::Prehashed, Algorithm::Legacy}) {
        SCOPED_TRACE(algorithm == Algorithm::Legacy ? "legacy signature" : "prehashed signature");
        publish(good_manifest(algorithm));
        const auto release = updater().check();
        ASSERT_TRUE(release) << release.error().reason;
        EXPECT_EQ(release->version, "2.1.0");
        EXPECT_EQ(release->current_version, "2.0.8");
        EXPECT_EQ(release->notes, "Faster start-up.");
        EXPECT_EQ(release->pub_date, "2025-10-01T12:00:00Z");
        EXPECT_EQ(release->platform, "linux-x86_64");
        EXPECT_EQ(release->file_name, artefact_name);

        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
        std::filesystem::path folder;
        {
            // The result lives only in this block. It owns the folder with the file, so the
            // folder's path is copied out before the end to check afterwards that it is gone.
            const auto downloaded =
                updater().download(*release, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                    reports.emplace_back(received, total);
                });
            ASSERT_TRUE(downloaded) << downloaded.error().reason;
            EXPECT_EQ(read_file(downloaded->file()), artefact);
            EXPECT_EQ(downloaded->file().filename(), artefact_name);
            EXPECT_EQ(downloaded->release().version, "2.1.0");
            folder = downloaded->file().parent_path();
            // The file does not lie directly in the download root but in a folder of its own below
            // it, which only the user may enter.
            EXPECT_EQ(folder.parent_path(), downloads);
            EXPECT_EQ(mode_of(folder), 0700u);
            EXPECT_EQ(mode_of(downloaded->file()), 0600u);  // never executable
            // Nothing but the artefact under its published name: no partial file and no separate
            // signature remain.
            EXPECT_EQ(listing(folder), std::vector<std::string>{artefact_name});
        }
        ASSERT_FALSE(reports.empty());
        // The count of received bytes may repeat but not fall, and it has to end at the full
        // 20000, the same as the announced total.
        for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports.back().first, artefact.size());
        EXPECT_EQ(reports.back().second, artefact.size());
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the download goes with its object";
    }
}

// Everything here must be refused by check() alone, before any artefact is fetched. That is
// possible for the signature cases because minisign also signs the trusted comment, together with
// the file's signature, and this can be verified without the file.
TEST_F(UpdaterReleaseTest, ReleasesThatAreNotNewerOrNotOursAreRefusedWithTheirReason) {
    const std::string url = server->url("/files/" + artefact_name);
    // Signs the true artefact every time and varies only the names in the comment or the key. A
    // refusal can therefore not come from wrong file contents.
    const auto signed_for = [&](const std::string& file, const std::string& version, const TestKey& by) {
        return by.sign(artefact, trusted_comment(file, version));
    };
    const TestKey stranger;
    TestKey impostor;
    // Now the key id in the signature matches ours, and only verifying the signature itself can
    // tell the two keys apart. The stranger keeps an id of its own, yet both must end in the same
    // message.
    impostor.set_key_id(key.key_id());
    json only_windows = good_manifest();
    // The Windows entry stays, so the manifest is still well formed and merely lacks this
    // platform.
    only_windows["platforms"].erase("linux-x86_64");

    struct Case {
        const char* what;
        std::string document;
        ErrorKind kind;
        std::string reason;
    };
    // Three error kinds keep the outcomes apart: a release that is merely not newer is UpToDate,
    // not a fault. By the rules of semantic versions 2.0.8-rc.1 comes before 2.0.8, so it counts
    // as older, and "2.1" is no version because the third number is missing.
    const std::vector<Case> cases = {
        {"a signature by another key", manifest("2.1.0", url, signed_for(artefact_name, "2.1.0", stranger)).dump(),
         ErrorKind::Signature, "the signature was not made with Orvanta's release key"},
        {"another key claiming our key id", manifest("2.1.0", url, signed_for(artefact_name, "2.1.0", impostor)).dump(),
         ErrorKind::Signature, "the signature was not made with Orvanta's release key"},
        {"an older release's signature replayed as a newer one",
         manifest("2.1.0", url, signed_for(artefact_name, "2.0.9", key)).dump(), ErrorKind::Signature,
         "the trusted comment names version 2.0.9 but the manifest says 2.1.0"},
        {"another file's signature",
         manifest("2.1.0", url, signed_for("orvanta-2.1.0-windows-x86_64.msi", "2.1.0", key)).dump(),
         ErrorKind::Signature,
         "the trusted comment names file orvanta-2.1.0-windows-x86_64.msi but the download is " + artefact_name},
        {"a trusted comment without a version",
         manifest("2.1.0", url, key.sign(artefact, "timestamp:1 file:" + artefact_name)).dump(), ErrorKind::Signature,
         "the trusted comment names no version"},
        {"an older release", manifest("2.0.7", url, signed_for(artefact_name, "2.0.7", key)).dump(),
         ErrorKind::UpToDate, "release 2.0.7 is not newer than 2.0.8"},
        {"the running release", manifest("2.0.8", url, signed_for(artefact_name, "2.0.8", key)).dump(),
         ErrorKind::UpToDate, "release 2.0.8 is not newer than 2.0.8"},
        {"a pre-release of the running release",
         manifest("2.0.8-rc.1", url, signed_for(artefact_name, "2.0.8-rc.1", key)).dump(), ErrorKind::UpToDate,
         "release 2.0.8-rc.1 is not newer than 2.0.8"},
        {"an http:// download",
         manifest("2.1.0", "http://127.0.0.1:" + std::to_string(server->port()) + "/files/" + artefact_name,
                  signed_for(artefact_name, "2.1.0", key))
             .dump(),
         ErrorKind::Transport, "http:// addresses are refused"},
        {"no build for this platform", only_windows.dump(), ErrorKind::Manifest,
         "release 2.1.0 has no download for linux-x86_64"},
        {"a version that is not one", manifest("2.1", url, signed_for(artefact_name, "2.1", key)).dump(),
         ErrorKind::Manifest, "is not a semantic version"},
        {"not JSON", "{\"version\": \"2.1.0\", ", ErrorKind::Manifest, "not a JSON object"},
        {"a signature that is not one", manifest("2.1.0", url, "untrusted comment: x\n").dump(), ErrorKind::Signature,
         "not a minisign signature"},
    };
    for (const auto& c : cases) {
        // Written directly and not through publish(), because one of the documents is not JSON at
        // all.
        write_file(www / "latest.json", c.document);
        const auto release = updater().check();
        // Ends the test if a release was accepted, since there would be no error to read below.
        ASSERT_FALSE(release) << c.what;
        EXPECT_EQ(release.error().kind, c.kind) << c.what << ": " << release.error().reason;
        EXPECT_TRUE(contains(release.error().reason, c.reason)) << c.what << ": " << release.error().reason;
    }
}

TEST_F(UpdaterReleaseTest, UnsafeOrMisbehavingServersAreRefusedWithTheirReason) {
    publish(good_manifest());
    std::string oversized = good_manifest().dump();
    // Position 1 is just after the opening brace, so the padding becomes the first member and the
    // document remains valid JSON. With 300 KiB of spaces it is over the limit of 256 KiB, and its
    // size is the only thing wrong with it.
    oversized.insert(1, "\"padding\": \"" + std::string(300 * 1024, ' ') + "\", ");
    write_file(www / "big.json", oversized);
    // Both extra servers offer the same good files as the main one, so their certificates alone
    // are the reason for refusal.
    const ReleaseServer wrong_host(www, Certificate::WrongHost);
    const ReleaseServer stranger(www, Certificate::Untrusted);

    struct Case {
        const char* what;
        std::string endpoint;
        std::string reason;
    };
    // When no length is announced, the limit can only be noticed by counting what arrives, so that
    // case is separate from the announced one. Four hops are one more than allowed; the other side
    // of that limit is checked after the loop.
    const std::vector<Case> cases = {
        {"an oversized manifest", server->url("/files/big.json"),
         "the manifest is larger than 256 KiB, which is refused"},
        {"an oversized manifest of unannounced length", server->url("/no-length/big.json"),
         "the manifest is larger than 256 KiB, which is refused"},
        {"a redirect to http://", server->url("/to-http/latest.json"), "but only https:// addresses are accepted"},
        {"too many redirects", server->url("/hops/4/latest.json"), "redirected the manifest more than 3 times"},
        {"a server that stalls", server->url("/stall/latest.json"), "stopped sending the manifest for 1 s"},
        {"a certificate from an authority nobody trusts", stranger.url("/files/latest.json"),
         "the update server's certificate could not be verified"},
        {"a certificate for another host", wrong_host.url("/files/latest.json"),
         "the update server's certificate could not be verified"},
        {"an error status", server->url("/status/404"), "the update server answered 404 for the manifest"},
        {"a server that is gone", "https://127.0.0.1:1/latest.json", "could not be reached"},
    };
    for (const auto& c : cases) {
        // Built by hand because each endpoint is a complete address, some of them on other
        // servers, while the fixture's updater() puts its own server in front of a path.
        const Updater updater(Settings{c.endpoint, key.public_key()}, running, options());
        const auto release = updater.check();
        ASSERT_FALSE(release) << c.what;
        EXPECT_EQ(release.error().kind, ErrorKind::Transport) << c.what;
        EXPECT_TRUE(contains(release.error().reason, c.reason)) << c.what << ": " << release.error().reason;
    }

    // Up to three redirects are followed.
    const auto redirected = updater("/hops/3/latest.json").check();
    EXPECT_TRUE(redirected) << redirected.error().reason;
}

// In every case check() succeeds and the fault shows up only during the download, which must then
// clear away its own folder as well as the file.
TEST_F(UpdaterReleaseTest, ADownloadThatFailsLeavesNothingBehind) {
    const auto signature = key.sign(artefact, trusted_comment(artefact_name, "2.1.0"));
    // Publishes a manifest that leads to the given path and returns the checked release. A refusal
    // at this stage makes value() throw, so a case cannot pass for the wrong reason.
    const auto release_at = [&](const std::string& path) {
        publish(manifest("2.1.0", server->url(path), signature));
        return updater().check().value();
    };
    Options small = options();
    // Far below the 20000 bytes of the artefact, and otherwise the usual options, the test
    // authority included, so updater() does not replace them.
    small.max_artifact_bytes = 1000;

    struct Case {
        const char* what;
        // Runs between the check and the download, so a case can change what the server holds
        // after the release was accepted.
        std::function<void()> prepare;
        std::string path;
        Options options;
        ErrorKind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a tampered artefact", [&] { write_file(www / artefact_name, artefact + "!"); }, "/files/" + artefact_name,
         options(), ErrorKind::Signature, "the downloaded file does not match its signature"},
        {"an oversized artefact", [] {}, "/files/" + artefact_name, small, ErrorKind::Transport,
         "the download is larger than 1000 bytes, which is refused"},
        {"a server that stalls mid-download", [] {}, "/stall/" + artefact_name, options(), ErrorKind::Transport,
         "stopped sending the download for 1 s"},
        {"a redirect to http://", [] {}, "/to-http/" + artefact_name, options(), ErrorKind::Transport,
         "but only https:// addresses are accepted"},
    };
    for (const auto& c : cases) {
        // Puts the true artefact back, because the tampering case leaves its longer one in place.
        write_file(www / artefact_name, artefact);
        const auto release = release_at(c.path);
        c.prepare();
        const auto downloaded = updater("/files/latest.json", c.options).download(release);
        ASSERT_FALSE(downloaded) << c.what;
        EXPECT_EQ(downloaded.error().kind, c.kind) << c.what << ": " << downloaded.error().reason;
        EXPECT_TRUE(contains(downloaded.error().reason, c.reason)) << c.what << ": " << downloaded.error().reason;
        // The whole download root is listed, so even an empty folder left behind would fail the
        // test.
        EXPECT_TRUE(listing(downloads).empty()) << c.what;
    }
}

TEST_F(UpdaterReleaseTest, ADownloadCanBeCancelled) {
    publish(manifest("2.1.0", server->url("/stall/" + artefact_name),
                     key.sign(artefact, trusted_comment(artefact_name, "2.1.0"))));
    Options patient = options();
    // Much longer than the wait before the cancelling, so the stall limit cannot end the download
    // first and give a transport error instead.
    patient.stall_timeout = std::chrono::seconds(60);
    const Updater updater(Settings{server->url("/files/latest.json"), key.public_key()}, running, patient);
    const auto release = updater.check().value();

    std::stop_source stop;
    // Declared after stop and therefore destroyed before it: the jthread joins on destruction, so
    // its reference to stop stays valid. The pause gives the download time to start and get stuck.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    // The empty argument stands for no progress callback.
    const auto downloaded = updater.download(release, {}, stop.get_token());
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind, ErrorKind::Cancelled) << downloaded.error().reason;
    EXPECT_TRUE(listing(downloads).empty());
}

// The way docs/updates.md publishes a release: minisign's own key and
// signatures, the manifest written by scripts/sign-release.
TEST_F(UpdaterReleaseTest, AReleasePublishedWithTheReleaseScriptIsAccepted) {
    // Both paths come from macros set by the build. An empty one for minisign skips the test,
    // which needs the real tool and not the signing code of the test support.
    const std::string minisign = ORVANTA_MINISIGN;
    if (minisign.empty()) GTEST_SKIP() << "minisign is not installed";
    // Single quotes keep spaces and other special characters from the shell; the path itself must
    // not contain a single quote.
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    const auto run = [](const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    };
    // -G makes a new key pair and -W leaves the secret key without a password, so that neither
    // this command nor the signing stops to ask for one.
    run(quoted(minisign) + " -G -W -p " + quoted(dir / "release.pub") + " -s " + quoted(dir / "release.key"));
    write_file(dir / "notes.txt", "Faster start-up.\n");
    run(std::string(ORVANTA_SYSTEM_PYTHON) + " " +
        quoted(std::filesystem::path(ORVANTA_SOURCE_DIR) / "scripts/sign-release") + " --minisign " + quoted(minisign) +
        " --secret-key " + quoted(dir / "release.key") + " --version 2.1.0 --notes-file " + quoted(dir / "notes.txt") +
        " --base-url " + server->url("/files") + " " + quoted(www / artefact_name));

    // The settings' form of the key, as the build embeds keys/orvanta-release.pub.
    const json settings = {{"endpoints", {server->url("/files/latest.json")}},
                           {"pubkey", base64(read_file(dir / "release.pub"))}};
    // Goes through create() with the settings as JSON, where the other tests pass a finished
    // Settings object. This way the decoding of the key from base64 is covered too.
    const auto created = Updater::create(settings, running, options());
    ASSERT_TRUE(created) << created.error().reason;
    const Updater& updater = *created;
    const auto release = updater.check();
    ASSERT_TRUE(release) << release.error().reason;
    EXPECT_EQ(release->version, "2.1.0");
    EXPECT_EQ(release->notes, "Faster start-up.");
    const auto downloaded = updater.download(*release);
    ASSERT_TRUE(downloaded) << downloaded.error().reason;
    // The signature came from the real minisign over the file on disk, so reaching this line shows
    // that the updater agrees with that tool about the format.
    EXPECT_EQ(read_file(downloaded->file()), artefact);
}

// Release is a plain struct that callers can fill in or change, so download() must not rely on
// check() having approved it.
TEST_F(UpdaterReleaseTest, ADownloadIsCheckedAgainstTheKeyEvenForAHandMadeRelease) {
    publish(good_manifest());
    Release forged = updater().check().value();
    forged.version = "9.0.0";  // the signed comment says 2.1.0
    // The artefact, its address and its signature are all still good; only the version was
    // altered, so it is the comparison with the signed comment that has to stop this.
    const auto downloaded = updater().download(forged);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().reason, "the trusted comment names version 2.1.0 but the manifest says 9.0.0");
    EXPECT_TRUE(listing(downloads).empty());
}

}  // namespace
