// minisign keys and signatures, checked with libsodium.
//
// A signature file is four lines: an untrusted comment, the Base64 of
// algorithm (2 bytes) + key id (8) + Ed25519 signature (64), "trusted comment: "
// with its text, and the Base64 of the global signature over the first
// signature followed by the trusted comment's text. "Ed" signs the file itself
// (the legacy form), "ED" its BLAKE2b-512 hash (the prehashed form, minisign's
// default since 0.10).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/base64.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater::minisign {

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// A key id as minisign prints it ("90AC6D85E8F14728").
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// The text of a .pub file: "untrusted comment: ..." and the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);

// The text of a .minisig file.
Result<Signature> parse_signature(std::string_view file_text);

// The key id is the release key's and the trusted comment was signed with it.
// Says nothing yet about the file.
Result<> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// The whole signature (key id, trusted comment and the signature of the data).
Result<> verify_data(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
Result<> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Our trusted comments: space- or tab-separated "name:value" words, e.g.
// "timestamp:1760000000 file:orvanta-2.1.0-linux-x86_64.tar.gz version:2.1.0".
// Words without a colon (minisign's own "hashed") are ignored; a name given
// twice is refused, so the comment can't say two things at once.
struct TrustedComment {
    std::optional<std::string> timestamp;
    std::optional<std::string> file;
    std::optional<std::string> version;
};
Result<TrustedComment> parse_trusted_comment(std::string_view text);

// Base64 exactly as minisign writes it: padded, nothing spare.
inline std::optional<std::string> base64_decode(std::string_view text) {
    return config::base64_decode(text, config::Base64Rule::Canonical);
}

}  // namespace orvanta::updater::minisign
