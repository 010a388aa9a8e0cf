/*
 * Vets picture data before it becomes an Image or reaches a decoder. Pixels sent by a page pass a
 * size check, then Base64 decoding, then an exact length check. Files pass a path check and a
 * bounded read. The read does not test for an absolute path itself, so refuse_image_path has to be
 * called first. No state is kept between calls.
 */
#include "bridge/image.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "config/base64.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

namespace {

// Page text is UTF-8 on every platform; a narrow path is not on Windows.
std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

bool image_within_limits(std::int64_t width, std::int64_t height) {
    // Both limits matter: 4096 × 4096 needs exactly 64 MiB and passes, while 8192 × 4096 keeps to
    // the side limit but needs 128 MiB and is refused.
    const auto bytes = rgba_bytes(width, height);
    return bytes && width <= max_image_side && height <= max_image_side && *bytes <= max_image_bytes;
}

std::optional<std::vector<std::uint8_t>> decode_page_base64(std::string_view text) {
    return config::base64_decode<std::vector<std::uint8_t>>(text, config::Base64Rule::Lenient);
}

ImageResult<Image> image_from_page_rgba(std::string_view base64, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::string("width and height must be positive");
    // Before decoding: the text's length alone would otherwise decide how much is allocated.
    if (!image_within_limits(width, height)) return std::string(image_too_large);
    auto pixels = decode_page_base64(base64);
    if (!pixels) return std::string("argument \"rgba\" is not Base64");
    // The length must match exactly: 2 × 2 needs 16 bytes. The byte count can be dereferenced
    // because the limit check found one.
    if (!is_rgba_size(pixels->size(), width, height))
        return "the pixels are " + std::to_string(pixels->size()) + " bytes; " + std::to_string(width) + "×" +
               std::to_string(height) + " RGBA needs " + std::to_string(*rgba_bytes(width, height));
    return Image{int(width), int(height), std::move(*pixels)};
}

std::optional<std::string> refuse_image_path(std::string_view path) {
    // Relative to what? The application's working folder means nothing to a page.
    if (!utf8_path(path).is_absolute()) return "the path must be absolute";
    return std::nullopt;
}

ImageResult<std::vector<std::uint8_t>> read_image_file(const std::string& path) {
    const auto file = utf8_path(path);
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error) return "cannot open " + path + ": " + error.message();
    if (!std::filesystem::is_regular_file(status)) return path + " is not a file";
    const auto size = std::filesystem::file_size(file, error);
    if (error) return "cannot read " + path + ": " + error.message();
    if (size > max_image_bytes) return path + " is larger than 64 MiB";

    // Cleared so that an older error is not reported for this file; EIO stands in when opening
    // leaves none.
    errno = 0;
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return "cannot open " + path + ": " + std::generic_category().message(errno ? errno : EIO);
    std::vector<std::uint8_t> bytes(size);
    stream.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // Reaching the end early sets the fail bit, not the bad bit, so a short read goes on to the
    // resize.
    if (stream.bad()) return "cannot read " + path;
    bytes.resize(std::size_t(stream.gcount()));  // shrank while we read: take what is there
    return bytes;
}

}  // namespace orvanta::shell
