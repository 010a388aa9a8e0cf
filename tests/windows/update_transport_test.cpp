// The update facility's transfers on Windows (WinHTTP) against the loopback
// HTTPS release servers that run-with-release-servers starts on the Linux
// side: one with a certificate from the test authority, one for another host
// name, one from an authority nobody trusts. The environment says where.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/test_keys.hpp"

namespace {

using namespace orvanta::updater;
using namespace orvanta::updater::test_support;
using nlohmann::json;

// The name used in the served path, in the signature's trusted comment and for the downloaded
// file.
const std::string artefact_name = "orvanta-2.1.0-windows-x86_64-setup.exe";
// Lower than the 2.1.0 that publish() announces, so check() has a newer release to find.
const auto running = *orvanta::config::parse_semantic_version("2.0.8");

// Unset and empty are treated alike: both throw. The fixture's members are initialised through
// this, so a run without the servers fails before a test body starts.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: run under run-with-release-servers");
    return value;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture for each test, so the key, the artefact and the download folder
// are fresh every time. The folder named by ORVANTA_RELEASE_WWW is shared: tests run at the same
// time would overwrite each other's latest.json.
class UpdateTransportTest : public ::testing::Test {
protected:
    const std::filesystem::path www = std::filesystem::u8path(environment("ORVANTA_RELEASE_WWW"));
    const std::string trusted = environment("ORVANTA_RELEASE_SERVER");
    const std::string wrong_host = environment("ORVANTA_RELEASE_SERVER_WRONG_HOST");
    const std::string stranger = environment("ORVANTA_RELEASE_SERVER_UNTRUSTED");
    TempDir downloads;
    TestKey key;
    std::string artefact;

    void SetUp() override {
        // The letters a to z repeated, 200000 bytes in all: index 26 is 'a' again and the last
        // byte is 'h'. The size must stay well above the 1000 byte limit that the oversized
        // download case sets.
        for (int i = 0; i < 200000; ++i) artefact += static_cast<char>('a' + i % 26);
        write_file(www / artefact_name, artefact);
    }

    // Returns a new value on each call, so a test can alter its copy without touching other cases.
    // The one second stall limit is also part of the expected reasons ("for 1 s"); change them
    // together.
    Options options() const {
        Options options;
        options.platform = "windows-x86_64";
        options.test_authority = std::filesystem::u8path(environment("ORVANTA_TEST_AUTHORITY"));
        options.download_root = downloads.path();
        options.stall_timeout = std::chrono::seconds(1);
        options.connect_timeout = std::chrono::seconds(10);
        return options;
    }

    // Replaces the manifest, so it has to run before check(). The artefact's path selects the
    // server's behaviour for the download alone, independently of the endpoint the manifest is
    // fetched from. The signature goes in unchecked, which lets a case publish a wrong one.
    void publish(const std::string& artefact_path, const std::string& signature) const {
        // The platform key must equal options().platform, or the release would have no entry for
        // this client.
        const json manifest = {{"version", "2.1.0"},
                               {"notes", "Faster start-up."},
                               {"platforms",
                                {{"windows-x86_64", {{"url", trusted + artefact_path}, {"signature", signature}}}}}};
        write_file(www / "latest.json", manifest.dump(2));
    }

    std::string good_signature() const { return key.sign(artefact, trusted_comment(artefact_name, "2.1.0")); }

    Updater updater(const std::string& endpoint, const Options& with) const {
        return Updater(Settings{endpoint, key.public_key()}, running, with);
    }
};

TEST_F(UpdateTransportTest, ANewerReleaseIsFetchedOverVerifiedHttpsAndItsDownloadVerified) {
    // Three redirects is the most that is accepted; the next test shows that four are refused.
    publish("/hops/3/" + artefact_name, good_signature());
    const auto check = updater(trusted + "/hops/3/latest.json", options()).check();
    ASSERT_TRUE(check) << check.error().reason;
    EXPECT_EQ(check->version, "2.1.0");
    EXPECT_EQ(check->file_name, artefact_name);

    std::uint64_t last_received = 0;
    // Optional, so the comparison below also fails if the last progress call gave no total.
    std::optional<std::uint64_t> last_total;
    const auto downloaded = updater(trusted + "/files/latest.json", options())
                                .download(*check, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                    last_received = received;
                                    last_total = total;
                                });
    ASSERT_TRUE(downloaded) << downloaded.error().reason;
    EXPECT_EQ(read_file(downloaded->file()), artefact);
    EXPECT_EQ(downloaded->file().filename().string(), artefact_name);
    EXPECT_EQ(last_received, artefact.size());
    EXPECT_EQ(last_total, artefact.size());
}

TEST_F(UpdateTransportTest, UnsafeOrMisbehavingServersAreRefusedWithTheirReason) {
    publish("/files/" + artefact_name, good_signature());
    // 300 * 1024 spaces and 15 other characters make 307215 bytes, above the limit of 262144. It
    // is well-formed JSON, so its size is what gets it refused.
    std::string oversized = "{\"padding\": \"" + std::string(300 * 1024, ' ') + "\"}";
    write_file(www / "big.json", oversized);

    struct Case {
        const char* what;
        std::string endpoint;
        std::string reason;
    };
    // Each reason is a fragment looked for within the full message. The last case relies on
    // nothing listening on port 1 of the loopback address.
    const std::vector<Case> cases = {
        {"an oversized manifest", trusted + "/files/big.json", "the manifest is larger than 256 KiB, which is refused"},
        {"an oversized manifest of unannounced length", trusted + "/no-length/big.json",
         "the manifest is larger than 256 KiB, which is refused"},
        {"a redirect to http://", trusted + "/to-http/latest.json", "but only https:// addresses are accepted"},
        {"too many redirects", trusted + "/hops/4/latest.json", "redirected the manifest more than 3 times"},
        {"a server that stalls", trusted + "/stall/latest.json", "stopped sending the manifest for 1 s"},
        {"a certificate from an authority nobody trusts", stranger + "/files/latest.json",
         "the update server's certificate could not be verified"},
        {"a certificate for another host", wrong_host + "/files/latest.json",
         "the update server's certificate could not be verified"},
        {"an error status", trusted + "/status/404", "the update server answered 404 for the manifest"},
        {"a server that is gone", "https://127.0.0.1:1/latest.json", "could not be reached"},
    };
    for (const auto& c : cases) {
        const auto release = updater(c.endpoint, options()).check();
        // Must come before error() is read, and ends the whole test at the first case that is
        // accepted.
        ASSERT_FALSE(release) << c.what;
        EXPECT_EQ(release.error().kind, ErrorKind::Transport) << c.what;
        EXPECT_TRUE(contains(release.error().reason, c.reason)) << c.what << ": " << release.error().reason;
    }

    // Without a test authority only the system's store counts, which knows
    // nothing of ours.
    Options product = options();
    product.test_authority.reset();
    const auto untrusted = updater(trusted + "/files/latest.json", product).check();
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(contains(untrusted.error().reason, "the update server's certificate could not be verified"))
        << untrusted.error().reason;
}

TEST_F(UpdateTransportTest, AFailedDownloadIsRefusedAndLeavesNothingBehind) {
    Options small = options();
    small.max_artifact_bytes = 1000;
    struct Case {
        const char* what;
        std::string path;
        std::string signature;
        Options options;
        ErrorKind kind;
        std::string reason;
    };
    TestKey other;
    // In the tampered case the served bytes are unchanged; the signature is made over the artefact
    // plus "!", so the two disagree.
    const std::vector<Case> cases = {
        {"a tampered artefact", "/files/" + artefact_name,
         key.sign(artefact + "!", trusted_comment(artefact_name, "2.1.0")), options(), ErrorKind::Signature,
         "the downloaded file does not match its signature"},
        {"an oversized artefact", "/files/" + artefact_name, good_signature(), small, ErrorKind::Transport,
         "the download is larger than 1000 bytes, which is refused"},
        {"a server that stalls mid-download", "/stall/" + artefact_name, good_signature(), options(),
         ErrorKind::Transport, "stopped sending the download for 1 s"},
    };
    for (const auto& c : cases) {
        publish(c.path, c.signature);
        // Checked with the ordinary options, so that only the download meets the case's limits and
        // the failure belongs to it.
        const auto release = updater(trusted + "/files/latest.json", options()).check();
        ASSERT_TRUE(release) << c.what << ": " << release.error().reason;
        const auto downloaded = updater(trusted + "/files/latest.json", c.options).download(*release);
        ASSERT_FALSE(downloaded) << c.what;
        EXPECT_EQ(downloaded.error().kind, c.kind) << c.what << ": " << downloaded.error().reason;
        EXPECT_TRUE(contains(downloaded.error().reason, c.reason)) << c.what << ": " << downloaded.error().reason;
        // The cases share one download folder, so it has to be empty again after each of them.
        EXPECT_TRUE(listing(downloads.path()).empty()) << c.what;
    }
}

TEST_F(UpdateTransportTest, ADownloadWaitingForTheServerCanBeCancelled) {
    publish("/stall/" + artefact_name, good_signature());
    // Closing the request ends the wait at once on Windows; Wine goes on
    // waiting until the stall limit, so the limit is kept short, and the
    // answer must still be the cancellation, not the stall.
    Options patient = options();
    patient.stall_timeout = std::chrono::seconds(5);
    const auto release = updater(trusted + "/files/latest.json", patient).check().value();

    // Declared before the thread, which uses it by reference: the jthread is destroyed first and
    // joins while the source still exists.
    std::stop_source stop;
    std::jthread canceller([&] {
        // 300 ms gives the download time to start and is far below the five second stall limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto downloaded = updater(trusted + "/files/latest.json", patient).download(release, {}, stop.get_token());
    ASSERT_FALSE(downloaded);
    // A stall would be reported as Transport, so the kind tells the two endings apart.
    EXPECT_EQ(downloaded.error().kind, ErrorKind::Cancelled) << downloaded.error().reason;
    EXPECT_TRUE(listing(downloads.path()).empty());
}

}  // namespace
