// Throwaway signing keys that write minisign's formats, and the files the
// update tests read and write; nothing here needs more than the C++ library
// and libsodium, so the tests of keys and settings run on every system.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater::test_support {

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

using orvanta::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder);

// An Ed25519 key pair made for one test, signing the way minisign does.
class TestKey {
public:
    TestKey();
    // The text of its .pub file, and the Base64 of that text (the settings' form).
    std::string public_file() const;
    std::string settings_pubkey() const;
    PublicKey public_key() const;
    void set_key_id(const std::array<std::uint8_t, 8>& id) { key_id_ = id; }
    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

    // The text of a .minisig file for data.
    std::string sign(std::string_view data, std::string_view trusted_comment,
                     minisign::Algorithm algorithm = minisign::Algorithm::Prehashed) const;

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

// Our trusted comment for a release file.
std::string trusted_comment(std::string_view file, std::string_view version);

}  // namespace orvanta::updater::test_support
