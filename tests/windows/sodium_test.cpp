// libsodium as cross-built for Windows by scripts/windows-deps. The update
// facility checks release signatures with it once it builds for Windows; until
// then this shows the library itself works there: it starts (it seeds itself
// from the system's random source) and gives the published answers.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> bytes(hex.size() / 2);
    size_t length = 0;
    if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0) {
        ADD_FAILURE() << "not hexadecimal: " << hex;
    }
    bytes.resize(length);
    return bytes;
}

std::string to_hex(const std::vector<unsigned char>& bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

TEST(WindowsSodium, Starts) { EXPECT_GE(sodium_init(), 0); }

// RFC 8032, section 7.1, test 1: the empty message.
TEST(WindowsSodium, VerifiesEd25519AndRefusesAChangedSignature) {
    ASSERT_GE(sodium_init(), 0);
    auto public_key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
        "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const unsigned char* empty = reinterpret_cast<const unsigned char*>("");
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), empty, 0, public_key.data()), 0);
    signature[10] ^= 0x01;
    EXPECT_NE(crypto_sign_verify_detached(signature.data(), empty, 0, public_key.data()), 0);
}

// RFC 7693, appendix A.
TEST(WindowsSodium, HashesWithBlake2b512) {
    ASSERT_GE(sodium_init(), 0);
    std::vector<unsigned char> digest(64);
    const std::string message = "abc";
    ASSERT_EQ(crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), nullptr, 0),
              0);
    EXPECT_EQ(to_hex(digest),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

}  // namespace
