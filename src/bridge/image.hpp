// Pictures that pages hand over: as Base64 RGBA pixels, as encoded image bytes
// or as a file. What may be accepted is decided here, once for every backend;
// a backend only decodes the formats its toolkit reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace orvanta::shell {

// Decoded pixels: 8-bit RGBA, not premultiplied, rows packed without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

template <class T>
using ImageResult = boost::system::result<T, std::string>;

// Larger images are refused rather than decoded: a page (or a file it names)
// must not be able to make the application allocate without bound.
inline constexpr int max_image_side = 8192;
inline constexpr std::size_t max_image_bytes = 64u * 1024 * 1024;  // decoded RGBA, and an image file
inline constexpr std::string_view image_too_large =
    "the image is larger than the limit (8192 pixels a side, 64 MiB of pixels)";

// Whether a width × height RGBA picture may be held at all.
bool image_within_limits(std::int64_t width, std::int64_t height);

// Pages build their Base64 in many ways; the bytes they meant are still clear.
std::optional<std::vector<std::uint8_t>> decode_page_base64(std::string_view text);

// An image from Base64 RGBA pixels as a page sends them, or why not.
ImageResult<Image> image_from_page_rgba(std::string_view base64, std::int64_t width, std::int64_t height);

// Why a page may not name this file for an image, or nothing when it may.
std::optional<std::string> refuse_image_path(std::string_view path);

// The whole of a regular file of at most max_image_bytes, named by a UTF-8
// path. Anything else (a folder, a pipe, a device) is refused before it is
// opened, so that it cannot stall the worker that reads it.
ImageResult<std::vector<std::uint8_t>> read_image_file(const std::string& path);

}  // namespace orvanta::shell
