/*
 * Checks a parsed signature against the release key with libsodium, in layers that stop at the
 * first failure. verify_file passes a file's bytes to verify_data, which first runs
 * verify_trusted_comment (key id, then global signature) and only then checks the signature over
 * the data itself. Failures are returned as ErrorKind::Signature errors.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/system.hpp"

namespace orvanta::updater::minisign {
namespace {

constexpr std::string_view not_release_key = "the signature was not made with Orvanta's release key";

Error signature_error(std::string reason) { return {ErrorKind::Signature, std::move(reason)}; }

Result<> sodium_ready() {
    // Initialised once, even with concurrent callers, and a failure is remembered rather than
    // retried. sodium_init returns 1 when the library was already initialised, so only negative
    // values are errors.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return Error{ErrorKind::Signature, "the signature library could not be initialised"};
    return {};
}

}  // namespace

Result<> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (auto ready = sodium_ready(); !ready) return ready;
    // The id is a label that neither signature covers, so a match proves nothing yet. Comparing it
    // first gives a message that names both keys.
    if (signature.key_id != key.key_id) {
        return signature_error(std::string(not_release_key) + " (it names key " + key_id_text(signature.key_id) +
                               ", the release key is " + key.key_id_text() + ")");
    }
    // The signed message is the 64 signature bytes followed directly by the comment's text, which
    // ties the comment to this one signature.
    std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0) {
        return signature_error(std::string(not_release_key) + " (its trusted comment does not verify)");
    }
    return {};
}

Result<> verify_data(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
    if (auto comment = verify_trusted_comment(key, signature); !comment) return comment;
    int verified = -1;
    if (signature.algorithm == Algorithm::Prehashed) {
        // The digest length is a parameter of BLAKE2b, so a shorter buffer would give a different
        // hash, not a prefix of this one.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (verified != 0) {
        return signature_error(
            "the downloaded file does not match its signature: it was altered or is not the file that was signed");
    }
    return {};
}

Result<> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    Result<> verified;
    // A truthy result here means the read failed. It must be tested before verified is returned,
    // because verified starts out as a success.
    const auto read = platform::with_file_bytes(
        file, [&](std::span<const std::uint8_t> bytes) { verified = verify_data(key, signature, bytes); });
    if (read) return signature_error("the downloaded file could not be read for verification");
    return verified;
}

}  // namespace orvanta::updater::minisign
