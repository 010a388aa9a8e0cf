/*
 * Finds compiled-in pages by exact path and inflates them on demand. A caller passes a path to the
 * lookup and hands the entry it gets to the decompressor, which returns a fresh string on each
 * call, as nothing is cached here. The URI helpers build the matching page addresses from the
 * scheme and host constants.
 */
#include "config/packaged_content.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace orvanta::config {

const std::string& packaged_origin() {
    static const std::string origin = std::string(packaged_scheme) + "://" + packaged_host;
    return origin;
}

// The slash is added here, so the argument goes without one: "/splash.html" would end up with two.
std::string packaged_page_uri(const std::string& relative_path) { return packaged_origin() + "/" + relative_path; }

const PackagedEntry* PackagedContent::find(std::string_view path) const {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [path](const PackagedEntry& entry) { return entry.path == path; });
    // The pointer refers into the table behind the span and is valid only as long as that table.
    return it == entries.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(const PackagedEntry& entry) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::size_t available_in = entry.compressed.size();
    const std::uint8_t* next_in = entry.compressed.data();
    std::string output;
    // Pages are a few kilobytes; start from a small guess and double as needed.
    output.resize(std::max<std::size_t>(4096, entry.compressed.size() * 4));
    std::size_t written = 0;

    for (;;) {
        // Worked out anew each round, because growing the string may move its buffer. The input
        // pointer and count carry over between rounds.
        std::size_t available_out = output.size() - written;
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data() + written);
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = output.size() - available_out;

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what the build wrote.
            if (available_in != 0) return std::nullopt;
            output.resize(written);
            return output;
        // The decoder keeps its state, so the next round goes on at `written`: a 3000-byte entry
        // starts with 12000 bytes of room, then gets 24000.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: output.resize(output.size() * 2); break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole entry is already in: truncated
        case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

}  // namespace orvanta::config
