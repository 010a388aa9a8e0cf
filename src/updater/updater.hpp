// The update facility: finds a newer release in the published manifest, downloads
// its artefact, checks it against Orvanta's release key and installs it.
//
// It accepts nothing but a release that is newer than the running one, fetched
// over verified HTTPS and signed with the release key, whose signed comment
// names that very version and file. Everything else is refused with a reason a
// user can read; nothing unverified is ever placed where it could be run.
//
// No GUI toolkit here. Every function blocks and may be called from any thread
// (each transfer has its own connection); long ones take a std::stop_token and
// end with ErrorKind::Cancelled soon after a stop is requested.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "config/app_settings.hpp"

namespace orvanta::updater {

enum class ErrorKind {
    Settings,        // the compiled-in facility settings are malformed
    Transport,       // the server could not be reached safely or broke a limit
    Manifest,        // latest.json is malformed or has nothing for this platform
    Signature,       // not signed with the release key, or signed for something else
    UpToDate,        // the published release is not newer than the running one
    Cancelled,       // the caller asked to stop
    Installation,    // this installation can't be replaced, or the archive is unfit
    PackageManager,  // installed from the .deb: the system's package manager updates it
};

struct Error {
    ErrorKind kind;
    std::string reason;  // a sentence for the user, without a final full stop
};

// Lets boost::system::result<T, Error>::value() throw a meaningful exception.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

template <class T = void>
using Result = boost::system::result<T, Error>;

// A minisign public key: the key id and the Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The id as minisign prints it ("90AC6D85E8F14728").
    std::string key_id_text() const;
};

// The "updater" entry of the compiled-in facility settings, checked.
struct Settings {
    std::string endpoint;  // the https:// address of latest.json
    PublicKey public_key;
};

// Reads {"endpoints": ["https://.../latest.json"], "pubkey": "<Base64 of a
// minisign .pub file>"}; refuses anything else with ErrorKind::Settings.
Result<Settings> parse_settings(const nlohmann::json& facility_settings);

// The platform names used in latest.json: "linux-x86_64", "windows-x86_64".
std::string_view current_platform();

// How transfers are bounded. The defaults are the product's; tests shorten them.
struct Options {
    std::string platform{current_platform()};
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{
        30};  // this long without data (from the start or the last bytes) ends a transfer
    std::chrono::seconds manifest_timeout{120};
    std::chrono::seconds artifact_timeout{std::chrono::hours{2}};
    std::uint64_t max_manifest_bytes = 256 * 1024;
    std::uint64_t max_artifact_bytes = std::uint64_t{1} << 30;
    // Where the private download folders are made; empty means the system's
    // folder for temporary files.
    std::filesystem::path download_root;
    // For tests only: trust this certificate authority file instead of the
    // system's. The product never sets it, so it trusts the system's only.
    std::optional<std::filesystem::path> test_authority;
};

// A release found in the manifest whose signature, key and signed comment
// were checked against the settings; offered only when newer than the running one.
struct Release {
    std::string version;          // as the manifest and the signed comment give it
    std::string current_version;  // the running one
    std::string notes;
    std::string pub_date;  // as published (RFC 3339), may be empty
    std::string platform;
    std::string url;        // https:// address of the artefact
    std::string file_name;  // the last part of url, as the signed comment names it
    std::string signature;  // the full text of the artefact's .minisig file
};

// Bytes received so far and the total when the server announced it. Called on
// the downloading thread, at most about ten times a second and once at the end.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// A verified artefact in a private (0700) folder of its own, readable only by
// us and not executable. The folder goes when the object does.
class DownloadedUpdate {
public:
    DownloadedUpdate(Release release, std::filesystem::path folder, std::filesystem::path file);
    DownloadedUpdate(DownloadedUpdate&& other) noexcept;
    DownloadedUpdate& operator=(DownloadedUpdate&& other) noexcept;
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
    ~DownloadedUpdate();

    const Release& release() const { return release_; }
    const std::filesystem::path& file() const { return file_; }

private:
    Release release_;
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

class Updater {
public:
    Updater(Settings settings, config::SemanticVersion running_version, Options options = {});

    // Checks the facility settings first (the form the application is built with).
    static Result<Updater> create(const nlohmann::json& facility_settings,
                                  const config::SemanticVersion& running_version, Options options = {});

    // Fetches latest.json and returns its release for this platform when it is
    // newer and properly signed. Not newer: ErrorKind::UpToDate, with the two versions.
    Result<Release> check(std::stop_token stop = {}) const;

    // Downloads the release's artefact into a private folder and verifies it
    // against the release key. progress is called on this thread whenever more
    // bytes have arrived.
    Result<DownloadedUpdate> download(const Release& release, const Progress& progress = {},
                                      std::stop_token stop = {}) const;

    const Settings& settings() const { return settings_; }
    const Options& options() const { return options_; }

private:
    Settings settings_;
    config::SemanticVersion running_version_;
    Options options_;
};

// Where this copy of Orvanta is installed and how it got there. An installed
// tree has the program in <root>/lib/orvanta, beside a file package-kind that
// says "archive" (the relocatable .tar.gz) or "deb"; <root>/bin/orvanta links
// to the program. The Windows setup installs into one folder instead: the
// program, its server and a package-kind that says "nsis", side by side.
enum class PackageKind { Archive, Deb, Nsis };

// The package mark in a folder, as written ("archive", "deb", or whatever an
// odd tree holds; trailing white space ignored); nothing when there is none.
// The one reader of the mark, for the updater and for the page interface.
std::optional<std::string> read_package_kind(const std::filesystem::path& folder);

struct Installation {
    std::filesystem::path root;
    std::filesystem::path executable;  // the program itself, links resolved
    PackageKind kind;
};

// The installation around an executable (or a link to it); refused when it
// isn't an installed tree (a development build, for instance).
Result<Installation> find_installation(const std::filesystem::path& executable);
// The installation of the running program.
Result<Installation> current_installation();

// Whether install_update can replace this installation; a .deb installation is
// refused (ErrorKind::PackageManager) with the command that updates it.
Result<> check_installable(const Installation& installation);

struct Installed {
    std::string version;
    // The new program, at the old one's path. Restart by starting this path:
    // what the system says of the running program still names the old, now
    // deleted, file.
    std::filesystem::path executable;
    // The update is not in place yet: it is installed once this program has
    // exited (a running program's files can't be replaced on Windows), and
    // what installs it starts the new program. The caller only exits,
    // through the normal exit request, so the server is stopped first.
    bool installed_after_exit = false;
};

// Replaces the installation with the downloaded release: unpacks the archive
// beside it and swaps the two folders in one step. The running program keeps
// working; the caller then restarts it through the normal exit request.
// A Windows installation is handed to the release's setup instead, which runs
// silently into the same folder once this program has exited.
Result<Installed> install_update(DownloadedUpdate update, const Installation& installation);

// Both in one: refuses a .deb installation before downloading anything.
Result<Installed> download_and_install(const Updater& updater, const Release& release, const Installation& installation,
                                       const Progress& progress = {}, std::stop_token stop = {});

}  // namespace orvanta::updater
