#include "updates/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace orvanta::updater::test_support {
namespace fs = std::filesystem;

namespace {

std::string base64(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

template <class... Parts>
std::vector<std::uint8_t> concat(const Parts&... parts) {
    std::vector<std::uint8_t> out;
    (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
    return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TestKey::TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestKey::public_file() const {
    const auto key_line = concat(std::string_view("Ed"), key_id_, public_);
    return "untrusted comment: minisign public key " + public_key().key_id_text() + "\n" +
           base64(key_line.data(), key_line.size()) + "\n";
}

std::string TestKey::settings_pubkey() const { return base64(public_file()); }

PublicKey TestKey::public_key() const { return PublicKey{key_id_, public_}; }

std::string TestKey::sign(std::string_view data, std::string_view trusted_comment, minisign::Algorithm algorithm) const {
    std::array<std::uint8_t, 64> signature{};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (algorithm == minisign::Algorithm::Prehashed) {
        std::array<std::uint8_t, 64> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr, bytes, data.size(), secret_.data());
    }
    const auto line = concat(std::string_view(algorithm == minisign::Algorithm::Prehashed ? "ED" : "Ed"), key_id_, signature);
    const auto global_input = concat(signature, trusted_comment);
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_.data());
    return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global.data(), global.size()) + "\n";
}

std::string trusted_comment(std::string_view file, std::string_view version) {
    return "timestamp:1760000000 file:" + std::string(file) + " version:" + std::string(version);
}

fs::path test_authority() { return fs::path(ORVANTA_UPDATE_TEST_PKI) / "authority.pem"; }

ReleaseServer::ReleaseServer(const fs::path& root, Certificate certificate) {
    // Loopback transfers must not go to a proxy that the environment names.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    const fs::path pki = ORVANTA_UPDATE_TEST_PKI;
    const std::string name = certificate == Certificate::Trusted     ? "server"
                             : certificate == Certificate::WrongHost ? "wrong-host"
                                                                     : "stranger";
    const std::string python = ORVANTA_SYSTEM_PYTHON;
    const std::string script = ORVANTA_RELEASE_SERVER;
    const std::string cert = (pki / (name + ".pem")).string();
    const std::string key = (pki / (name + ".key")).string();
    const std::string folder = root.string();
    std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                            const_cast<char*>(folder.c_str()), const_cast<char*>(cert.c_str()),
                            const_cast<char*>(key.c_str()), nullptr};

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the release server");
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the release server did not start");
}

ReleaseServer::~ReleaseServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ReleaseServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void write_tar_gz(const fs::path& path, const std::vector<Member>& members) {
    fs::create_directories(path.parent_path());
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_perm(entry, member.mode);
        switch (member.kind) {
        case Member::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
            break;
        case Member::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Member::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.content.c_str());
            break;
        case Member::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.content.c_str());
            break;
        case Member::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        case Member::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        if (member.kind == Member::Kind::File) archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

std::vector<Member> release_tree(const std::string& top, const std::string& marker) {
    using K = Member::Kind;
    return {
        {K::Folder, top, "", 0755},
        {K::Folder, top + "/bin", "", 0755},
        {K::Symlink, top + "/bin/orvanta", "../lib/orvanta/orvanta", 0777},
        {K::Folder, top + "/lib", "", 0755},
        {K::Folder, top + "/lib/orvanta", "", 0755},
        {K::File, top + "/lib/orvanta/orvanta", "#!/bin/sh\necho " + marker + "\n", 0755},
        {K::File, top + "/lib/orvanta/orvanta-server", "#!/bin/sh\nexit 0\n", 0755},
        {K::File, top + "/lib/orvanta/package-kind", "archive", 0644},
        {K::File, top + "/lib/orvanta/libcore.so.1", marker, 0644},
        {K::Symlink, top + "/lib/orvanta/libcore.so", "libcore.so.1", 0777},
        {K::Folder, top + "/share", "", 0755},
        {K::Folder, top + "/share/orvanta", "", 0755},
        {K::File, top + "/share/orvanta/" + marker + ".txt", marker, 0644},
    };
}

Installation make_installation(const fs::path& root, const std::string& marker, std::string_view package_kind) {
    const fs::path app_dir = root / "lib" / "orvanta";
    write_file(app_dir / "orvanta", "#!/bin/sh\necho " + marker + "\n");
    fs::permissions(app_dir / "orvanta", fs::perms(0755));
    write_file(app_dir / "orvanta-server", "#!/bin/sh\nexit 0\n");
    write_file(app_dir / "package-kind", package_kind);
    fs::create_directories(root / "bin");
    fs::create_symlink("../lib/orvanta/orvanta", root / "bin" / "orvanta");
    write_file(root / "share" / "orvanta" / (marker + ".txt"), marker);
    return Installation{root, app_dir / "orvanta", package_kind == "deb" ? PackageKind::Deb : PackageKind::Archive};
}

}  // namespace orvanta::updater::test_support
