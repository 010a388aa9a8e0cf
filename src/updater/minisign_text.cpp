// Reading minisign's key and signature files: text and Base64 only, so the
// settings can be checked without the signature library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "updater/minisign.hpp"

namespace orvanta::updater::minisign {
namespace {

// Far above anything minisign writes (its comments are bounded), far below
// anything that could hurt.
constexpr std::size_t max_signature_text = 16 * 1024;
// Both prefixes include the space after the colon, because parse_signature cuts the trusted one
// off by its length.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

Error signature_error(std::string reason) { return {ErrorKind::Signature, std::move(reason)}; }

// Lines without their terminators; a final newline ends the last line rather
// than starting an empty one. Carriage returns from a Windows editor are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b", while "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, end + 1 would wrap to 0 for an unterminated last line, and the loop
        // would never finish.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string text;
    // Two digits and the terminating null.
    char hex[3];
    // The most significant byte is stored last, so the bytes are printed in reverse: 28 47 F1 E8
    // 85 6D AC 90 becomes "90AC6D85E8F14728".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(hex, sizeof hex, "%02X", *it);
        text += hex;
    }
    return text;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    // The prefix is tested without its trailing space, so a key file with an empty comment passes
    // too. An additional blank line makes three lines and is refused.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return Error{ErrorKind::Settings,
                     "the public key is not a minisign public-key file (a comment line and a key line)"};
    }
    const auto bytes = base64_decode(lines[1]);
    // 42 bytes are the algorithm (2), the key id (8) and the Ed25519 key (32). The size must be
    // checked before the copies below, which read at fixed offsets.
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) {
        return Error{ErrorKind::Settings, "the public key's key line is not a minisign Ed25519 key"};
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
    // Tested before any splitting or decoding, so the work done on the text is bounded.
    if (file_text.size() > max_signature_text)
        return signature_error("the signature is too long to be a minisign signature");
    const auto lines = split_lines(file_text);
    // The count is tested first, so indexing lines[0] and lines[2] is valid.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
        return signature_error(
            "the signature is not a minisign signature (four lines with an untrusted and a trusted comment)");
    }
    Signature signature;
    const auto main = base64_decode(lines[1]);
    // 2 + 8 + 64 bytes. This check keeps the copies from offsets 2 and 10 inside the decoded data.
    if (!main || main->size() != 74) return signature_error("the signature's second line is not a minisign signature");
    // The two forms differ only in the case of the second letter. The choice decides whether
    // verify_data checks the file's hash or its bytes.
    if (main->starts_with("ED")) {
        signature.algorithm = Algorithm::Prehashed;
    } else if (main->starts_with("Ed")) {
        signature.algorithm = Algorithm::Legacy;
    } else {
        return signature_error("the signature uses an algorithm other than Ed25519");
    }
    std::memcpy(signature.key_id.data(), main->data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), main->data() + 10, signature.signature.size());
    // Kept byte for byte, since the global signature covers exactly this text. Trimming it here
    // would make verify_trusted_comment fail.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return signature_error("the signature's last line is not a minisign global signature");
    std::memcpy(signature.global_signature.data(), global->data(), signature.global_signature.size());
    return signature;
}

// Reads the text without checking who wrote it, so its values can be relied on only once
// verify_trusted_comment has accepted the signature.
Result<TrustedComment> parse_trusted_comment(std::string_view text) {
    TrustedComment comment;
    // Holds unknown names as well, so a repeated name is refused even when it has no field in
    // TrustedComment.
    std::vector<std::string> seen;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = text.find_first_of(" \t");
        const std::string_view word = text.substr(0, end);
        // Uses the word's length rather than end, which is npos for the last word.
        text.remove_prefix(word.size());

        // The first colon splits the word, so "file:a:b" has the name "file" and the value "a:b".
        // "file:" sets an empty value, which differs from an absent one.
        const auto colon = word.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name(word.substr(0, colon));
        const std::string value(word.substr(colon + 1));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return signature_error("the trusted comment names \"" + name + "\" twice");
        }
        seen.push_back(name);
        // Names other than these three are accepted and their values dropped.
        if (name == "timestamp") comment.timestamp = value;
        if (name == "file") comment.file = value;
        if (name == "version") comment.version = value;
    }
    return comment;
}

}  // namespace orvanta::updater::minisign

namespace orvanta::updater {

std::string PublicKey::key_id_text() const { return minisign::key_id_text(key_id); }

}  // namespace orvanta::updater
