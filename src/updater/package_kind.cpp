#include <fstream>

#include "updater/updater.hpp"

namespace orvanta::updater {

std::optional<std::string> read_package_kind(const std::filesystem::path& folder) {
    // A mark is a word; reading a bounded head keeps a stray big file harmless.
    std::ifstream in(folder / "package-kind", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto end = text.find_last_not_of(" \t\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace orvanta::updater
