/*
 * Turns the published manifest into a verified file on disk, in two calls that share the settings,
 * the running version and the options. check fetches the manifest text, parse_manifest picks out
 * one platform's entry as a Release, and check_release decides whether it may be offered. download
 * runs check_release again, fetches the artefact under a temporary name in a private folder,
 * verifies it and only then gives it its final name. The DownloadedUpdate it returns owns that
 * folder and deletes it when destroyed. Failures travel as Error values, and the first one ends
 * the call.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "platform/system.hpp"
#include "updater/minisign.hpp"
#include "updater/transport.hpp"

namespace orvanta::updater {
namespace {

Error manifest_error(std::string reason) { return {ErrorKind::Manifest, std::move(reason)}; }
Error signature_error(std::string reason) { return {ErrorKind::Signature, std::move(reason)}; }

// The separators are added here, so 1.4.0 with pre-release "rc.1" and build "7" reads
// "1.4.0-rc.1+7"; an empty part leaves out its separator too.
std::string version_text(const config::SemanticVersion& version) {
    std::string text =
        std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' + std::to_string(version.patch);
    if (!version.pre_release.empty()) text += '-' + version.pre_release;
    if (!version.build.empty()) text += '+' + version.build;
    return text;
}

// The name the artefact is stored under, taken from its address: a plain
// file name, so it can neither leave its folder nor hide in it.
bool is_plain_file_name(std::string_view name) {
    // Refusing a leading dot also rules out "." and "..". With at most 200 characters, the name is
    // still no longer than 205 once download appends ".part".
    if (name.empty() || name.size() > 200 || name.front() == '.' || name.front() == '-') return false;
    // The ranges are spelled out so the answer doesn't depend on the locale. Slashes, backslashes,
    // colons, spaces and non-ASCII bytes all fail.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
}

Result<> check_newer(std::string_view published, const config::SemanticVersion& running) {
    const auto version = config::parse_semantic_version(published);
    if (!version)
        return manifest_error("the manifest's version \"" + std::string(published) + "\" is not a semantic version");
    // Zero counts as not newer, so running 1.4.0 against a published 1.4.0 ends here. The separate
    // kind lets a caller tell this ordinary outcome from a malformed manifest.
    if (config::compare_precedence(*version, running) <= 0) {
        return Error{ErrorKind::UpToDate,
                     "release " + std::string(published) + " is not newer than " + version_text(running)};
    }
    return {};
}

// Everything about a release that can be checked before its artefact is
// fetched: the address, the signature's key and signed comment, and that the
// comment names this very version and file.
Result<> check_release(const Release& release, const PublicKey& key, const config::SemanticVersion& running) {
    // First, so that an old release is reported as up to date even when something else in its
    // entry would be refused.
    if (auto newer = check_newer(release.version, running); !newer) return newer;
    if (auto address = transport::check_https_address(release.url, "the download"); !address) return address;
    const auto file_name = transport::file_name_of(release.url);
    // The name is derived from the address again and compared, because download builds its paths
    // from release.file_name, not from the address.
    if (!file_name || !is_plain_file_name(*file_name) || *file_name != release.file_name) {
        return manifest_error("the download address does not end in a plain file name: " + release.url);
    }
    const auto signature = minisign::parse_signature(release.signature);
    if (!signature) return signature.error();
    // Must come before the comment is parsed: the version and file compared below mean something
    // only once the comment's own signature holds.
    if (auto comment_signed = minisign::verify_trusted_comment(key, *signature); !comment_signed) return comment_signed;
    const auto comment = minisign::parse_trusted_comment(signature->trusted_comment);
    if (!comment) return comment.error();
    if (!comment->version)
        return signature_error("the trusted comment names no version, so the release can't be matched to it");
    // Compared as exact text, not by precedence: "1.4.0" and "1.4.0+7" don't match. Without this,
    // a correctly signed older artefact could be announced under a higher version number.
    if (*comment->version != release.version) {
        return signature_error("the trusted comment names version " + *comment->version + " but the manifest says " +
                               release.version);
    }
    if (!comment->file)
        return signature_error("the trusted comment names no file, so the download can't be matched to it");
    // Ties the signature to one artefact, so a file signed for one platform can't stand in for
    // another of the same version.
    if (*comment->file != release.file_name) {
        return signature_error("the trusted comment names file " + *comment->file + " but the download is " +
                               release.file_name);
    }
    return {};
}

// A missing field and one of another type both give an empty string, so a caller that must tell
// them apart checks the type itself.
std::string string_field(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

Result<Release> parse_manifest(const std::string& text, std::string_view platform) {
    // With exceptions switched off, malformed text comes back as a discarded value and becomes an
    // ordinary manifest error.
    const auto manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return manifest_error("the manifest is not a JSON object");
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return manifest_error("the manifest names no version");
    // These may be absent but not of another type: "notes": null is refused, since the key is
    // there and its value isn't a string.
    for (const char* optional_text : {"notes", "pub_date"}) {
        if (manifest.contains(optional_text) && !manifest.at(optional_text).is_string()) {
            return manifest_error(std::string("the manifest's \"") + optional_text + "\" is not text");
        }
    }
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return manifest_error("the manifest lists no platforms");
    const auto entry = platforms->find(platform);
    if (entry == platforms->end()) {
        return manifest_error("release " + version->get<std::string>() + " has no download for " +
                              std::string(platform));
    }
    if (!entry->is_object() || string_field(*entry, "url").empty() || string_field(*entry, "signature").empty()) {
        return manifest_error("the manifest's " + std::string(platform) + " entry needs a url and a signature");
    }

    Release release;
    release.version = version->get<std::string>();
    release.notes = string_field(manifest, "notes");
    release.pub_date = string_field(manifest, "pub_date");
    release.platform = platform;
    release.url = string_field(*entry, "url");
    // An address without a file name gives an empty name here; check_release then refuses it with
    // the address in the message.
    release.file_name = transport::file_name_of(release.url).value_or("");
    release.signature = string_field(*entry, "signature");
    return release;
}

// An explicit folder wins, then the platform's temporary folder, then the standard library's. If
// that last lookup fails, the path is empty and nothing is thrown.
std::filesystem::path download_root(const Options& options) {
    if (!options.download_root.empty()) return options.download_root;
    if (auto temp = platform::base_folder(platform::BaseFolder::Temp)) return *temp;
    std::error_code ignored;
    return std::filesystem::temp_directory_path(ignored);
}

// Errors are dropped because this runs in a destructor and a noexcept move, where nobody could
// receive them. An empty path marks an object that owns no folder.
void remove_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

// Boost finds this by argument-dependent lookup, so it has to stay in Error's namespace. Only the
// reason reaches the exception; the kind is lost.
void throw_exception_from_error(const Error& error, const boost::source_location& location) {
    boost::throw_exception(std::runtime_error(error.reason), location);
}

std::string_view current_platform() { return platform::build_target(); }

DownloadedUpdate::DownloadedUpdate(Release release, std::filesystem::path folder, std::filesystem::path file)
    : release_(std::move(release)), folder_(std::move(folder)), file_(std::move(file)) {}

// The source's paths are emptied explicitly, as a moved-from path has no guaranteed value.
// Otherwise its destructor could delete the folder the new object now owns.
DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& other) noexcept
    : release_(std::move(other.release_)),
      folder_(std::exchange(other.folder_, {})),
      file_(std::exchange(other.file_, {})) {}

DownloadedUpdate& DownloadedUpdate::operator=(DownloadedUpdate&& other) noexcept {
    // Without this test, self-assignment would delete the object's own folder.
    if (this != &other) {
        remove_folder(folder_);
        release_ = std::move(other.release_);
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

DownloadedUpdate::~DownloadedUpdate() { remove_folder(folder_); }

Updater::Updater(Settings settings, config::SemanticVersion running_version, Options options)
    : settings_(std::move(settings)), running_version_(std::move(running_version)), options_(std::move(options)) {}

Result<Updater> Updater::create(const nlohmann::json& facility_settings, const config::SemanticVersion& running_version,
                                Options options) {
    auto settings = parse_settings(facility_settings);
    if (!settings) return settings.error();
    return Updater(std::move(*settings), running_version, std::move(options));
}

Result<Release> Updater::check(std::stop_token stop) const {
    const transport::Limits limits{"the manifest",           options_.max_manifest_bytes, options_.manifest_timeout,
                                   options_.connect_timeout, options_.stall_timeout,      options_.test_authority};
    const auto text = transport::fetch_text(settings_.endpoint, limits, std::move(stop));
    if (!text) return text.error();
    auto release = parse_manifest(*text, options_.platform);
    if (!release) return release.error();
    // parse_manifest leaves this field empty, as it doesn't know the running version.
    release->current_version = version_text(running_version_);
    if (auto checked = check_release(*release, settings_.public_key, running_version_); !checked)
        return checked.error();
    return release;
}

Result<DownloadedUpdate> Updater::download(const Release& release, const Progress& progress,
                                           std::stop_token stop) const {
    // Repeated although check has done it: Release is a plain struct that a caller can fill or
    // alter, and its address and file name are used below.
    if (auto checked = check_release(release, settings_.public_key, running_version_); !checked) return checked.error();

    // A folder only we can enter; the file keeps a temporary name until it is
    // verified, and is never executable.
    const auto folder = platform::make_private_folder(download_root(options_), "orvanta-update-");
    if (!folder) {
        return Error{ErrorKind::Transport,
                     "no private folder for the download could be made: " + folder.error().message()};
    }
    // Created before there is any file, so that each early return below removes the folder and
    // whatever was fetched. Its file() names the final path, which exists only after the rename.
    DownloadedUpdate pending(release, *folder, *folder / release.file_name);
    const auto partial = *folder / (release.file_name + ".part");

    auto file = platform::create_private_file(partial);
    if (!file) return Error{ErrorKind::Transport, "the download could not be saved: " + file.error().message()};
    const transport::Limits limits{"the download",           options_.max_artifact_bytes, options_.artifact_timeout,
                                   options_.connect_timeout, options_.stall_timeout,      options_.test_authority};
    if (auto fetched = transport::fetch_to_file(release.url, file->get(), limits, progress, std::move(stop));
        !fetched) {
        return fetched.error();
    }
    // Closed before verification, which reads the file by path: buffered bytes may reach the disk
    // only now, and a full disk may show up only here.
    if (const auto closed = platform::close_file(std::move(*file))) {
        return Error{ErrorKind::Transport, "the download could not be saved: " + closed.message()};
    }

    const auto signature = minisign::parse_signature(release.signature);
    if (!signature) return signature.error();
    if (auto verified = minisign::verify_file(settings_.public_key, *signature, partial); !verified)
        return verified.error();

    std::error_code error;
    // Both names are in the same folder, so this is a plain rename without copying, and the final
    // name never holds unverified bytes.
    std::filesystem::rename(partial, pending.file(), error);
    if (error) return Error{ErrorKind::Transport, "the verified download could not be kept: " + error.message()};
    // Moved into the result, which leaves the local object without a folder to delete.
    return pending;
}

}  // namespace orvanta::updater
