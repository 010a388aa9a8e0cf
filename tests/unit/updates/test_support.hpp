// What the update tests share: throwaway signing keys that write minisign's
// formats, a loopback HTTPS release server, release archives and a private folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "temp_dir.hpp"

namespace orvanta::updater::test_support {

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

using orvanta::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder);

// An Ed25519 key pair made for one test, signing the way minisign does.
class TestKey {
public:
    TestKey();
    // The text of its .pub file, and the Base64 of that text (the settings' form).
    std::string public_file() const;
    std::string settings_pubkey() const;
    PublicKey public_key() const;
    void set_key_id(const std::array<std::uint8_t, 8>& id) { key_id_ = id; }
    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

    // The text of a .minisig file for data.
    std::string sign(std::string_view data, std::string_view trusted_comment,
                     minisign::Algorithm algorithm = minisign::Algorithm::Prehashed) const;

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

// Our trusted comment for a release file.
std::string trusted_comment(std::string_view file, std::string_view version);

// The certificate a release server presents (see make_test_pki.sh).
enum class Certificate { Trusted, WrongHost, Untrusted };

// The test authority, the only one the tests' transfers trust.
std::filesystem::path test_authority();

// release_server.py serving a folder on 127.0.0.1 with an ephemeral port.
class ReleaseServer {
public:
    explicit ReleaseServer(const std::filesystem::path& root, Certificate certificate = Certificate::Trusted);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;
    // "https://127.0.0.1:PORT" + path
    std::string url(std::string_view path) const;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One member of a test archive.
struct Member {
    enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
    Kind kind = Kind::File;
    std::string path;
    std::string content;  // files; the target of links
    unsigned mode = 0644;
};
void write_tar_gz(const std::filesystem::path& path, const std::vector<Member>& members);

// The members of a relocatable release tree under `top`, with `marker` as the
// program's text so a test can tell releases apart.
std::vector<Member> release_tree(const std::string& top, const std::string& marker);

// An installed tree at root as the packages lay it out: the program (which
// says `marker`) in lib/orvanta, bin/orvanta linking to it.
Installation make_installation(const std::filesystem::path& root, const std::string& marker,
                               std::string_view package_kind = "archive");

}  // namespace orvanta::updater::test_support
