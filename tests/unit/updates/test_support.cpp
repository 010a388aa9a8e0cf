#include "updates/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace orvanta::updater::test_support {
namespace fs = std::filesystem;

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
                            const_cast<char*>(key.c_str()),    nullptr};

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
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write archive");
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.path.c_str());
        archive_entry_set_perm(entry, member.mode);
        switch (member.kind) {
        case Member::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
            break;
        case Member::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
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
        case Member::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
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
