// A fresh folder of a test's own, removed with everything in it.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/system.hpp"

namespace orvanta::test {

class TempDir {
public:
    // Only we may enter it, as with mkdtemp, on every platform.
    explicit TempDir(const std::string& prefix = "orvanta-test") {
        auto folder = platform::make_private_folder(std::filesystem::temp_directory_path(), prefix + "-");
        if (!folder) throw std::runtime_error("no temporary folder: " + folder.error().message());
        path_ = *folder;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace orvanta::test
