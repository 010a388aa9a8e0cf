// What the update tests share: throwaway signing keys (test_keys.hpp), a
// loopback HTTPS release server, release archives and a private folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updates/test_keys.hpp"

namespace orvanta::updater::test_support {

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
