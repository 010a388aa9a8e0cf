#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/temporary_file.hpp"

namespace orvanta::platform {

namespace {

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && folder[0] == '/' ? folder : "/tmp";
}

}  // namespace

NativeFile open_temporary_file() {
    const std::string folder = temporary_folder();
    // O_TMPFILE: no name anyone could reach, gone with its descriptor.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return NativeFile(fd);
    // A file system without unnamed files: a fresh name, removed at once.
    std::string path = folder + "/orvanta-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return {};
    ::unlink(path.c_str());
    return NativeFile(fd);
}

bool write_at(const NativeFile& file, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(static_cast<int>(file.get()), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

}  // namespace orvanta::platform
