#include "updates/test_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvanta::updater::test_support {
namespace fs = std::filesystem;

namespace {

std::string base64(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Sized once and copied into: growing by inserts draws a false overflow
// warning from mingw's GCC 12.
template <class... Parts>
std::vector<std::uint8_t> concat(const Parts&... parts) {
    std::vector<std::uint8_t> out((std::size(parts) + ...));
    std::size_t at = 0;
    const auto append = [&](const auto& part) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(std::data(part));
        for (std::size_t i = 0; i < std::size(part); ++i) out[at++] = bytes[i];
    };
    (append(parts), ...);
    return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
    return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TestKey::TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestKey::public_file() const {
    const auto key_line = concat(std::string_view("Ed"), key_id_, public_);
    return "untrusted comment: minisign public key " + public_key().key_id_text() + "\n" +
           base64(key_line.data(), key_line.size()) + "\n";
}

std::string TestKey::settings_pubkey() const { return base64(public_file()); }

PublicKey TestKey::public_key() const { return PublicKey{key_id_, public_}; }

std::string TestKey::sign(std::string_view data, std::string_view trusted_comment,
                          minisign::Algorithm algorithm) const {
    std::array<std::uint8_t, 64> signature{};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (algorithm == minisign::Algorithm::Prehashed) {
        std::array<std::uint8_t, 64> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr, bytes, data.size(), secret_.data());
    }
    const auto line =
        concat(std::string_view(algorithm == minisign::Algorithm::Prehashed ? "ED" : "Ed"), key_id_, signature);
    const auto global_input = concat(signature, trusted_comment);
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_.data());
    return "untrusted comment: signature from a test key\n" + base64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global.data(), global.size()) + "\n";
}

std::string trusted_comment(std::string_view file, std::string_view version) {
    return "timestamp:1760000000 file:" + std::string(file) + " version:" + std::string(version);
}

}  // namespace orvanta::updater::test_support
