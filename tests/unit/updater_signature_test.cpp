#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "updater/minisign.hpp"
#include "updates/test_keys.hpp"

namespace {

using namespace orvanta::updater;
using namespace orvanta::updater::test_support;
using minisign::Algorithm;

const std::string comment = trusted_comment("orvanta-2.1.0-linux-x86_64.tar.gz", "2.1.0");

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<> verify(const PublicKey& key, const std::string& signature_text, const std::string& data) {
    const auto signature = minisign::parse_signature(signature_text);
    if (!signature) return signature.error();
    return minisign::verify_data(key, *signature, bytes_of(data));
}

TEST(UpdaterSignatureTest, LegacyAndPrehashedSignaturesVerifyAndCatchAnyChange) {
    const TestKey key;
    const std::string data = "the bytes of a release";
    for (const auto algorithm : {Algorithm::Legacy, Algorithm::Prehashed}) {
        SCOPED_TRACE(algorithm == Algorithm::Legacy ? "legacy" : "prehashed");
        const std::string text = key.sign(data, comment, algorithm);
        const auto parsed = minisign::parse_signature(text);
        ASSERT_TRUE(parsed) << parsed.error().reason;
        EXPECT_EQ(parsed->algorithm, algorithm);
        EXPECT_EQ(parsed->trusted_comment, comment);
        EXPECT_TRUE(verify(key.public_key(), text, data));

        std::string tampered = data;
        tampered[5] ^= 0x01;
        const auto refused = verify(key.public_key(), text, tampered);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Signature);
        EXPECT_NE(refused.error().reason.find("does not match its signature"), std::string::npos)
            << refused.error().reason;
        EXPECT_FALSE(verify(key.public_key(), text, data + "x"));
    }
}

TEST(UpdaterSignatureTest, OnlyTheReleaseKeyIsAccepted) {
    const TestKey release_key;
    const std::string data = "release";
    TestKey impostor_with_our_id;
    impostor_with_our_id.set_key_id(release_key.key_id());
    std::string edited_comment = release_key.sign(data, comment);
    edited_comment.replace(edited_comment.find("version:2.1.0"), 13, "version:2.9.0");

    struct Case {
        const char* what;
        std::string signature;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"another key", TestKey().sign(data, comment), "(it names key "},
        {"another key claiming our key id", impostor_with_our_id.sign(data, comment),
         "(its trusted comment does not verify)"},
        {"a trusted comment edited after signing", edited_comment, "(its trusted comment does not verify)"},
    };
    for (const auto& c : cases) {
        const auto refused = verify(release_key.public_key(), c.signature, data);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind, ErrorKind::Signature) << c.what;
        const std::string& reason = refused.error().reason;
        EXPECT_TRUE(reason.starts_with("the signature was not made with Orvanta's release key"))
            << c.what << ": " << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
}

TEST(UpdaterSignatureTest, MalformedSignatureFilesAreRefused) {
    const TestKey key;
    const std::string good = key.sign("x", comment);
    auto lines = [&] {
        std::vector<std::string> parts;
        std::string::size_type start = 0;
        for (auto end = good.find('\n'); end != std::string::npos; start = end + 1, end = good.find('\n', start)) {
            parts.push_back(good.substr(start, end - start));
        }
        return parts;
    }();
    auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const auto& part : parts) text += part + "\n";
        return text;
    };
    auto with_line = [&](std::size_t index, std::string line) {
        auto changed = lines;
        changed[index] = std::move(line);
        return join(changed);
    };
    // "XX" + key id + signature: a well-formed line with an unknown algorithm.
    const std::string unknown_algorithm = "WFg" + lines[1].substr(3);

    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"a fifth line", good + "more\n"},
        {"no untrusted comment", with_line(0, "comment: x")},
        {"no trusted comment prefix", with_line(2, "timestamp:1 file:x version:2.1.0")},
        {"signature line not Base64", with_line(1, "not base64 at all!")},
        {"signature line too short", with_line(1, lines[1].substr(0, 40))},
        {"unknown algorithm", with_line(1, unknown_algorithm)},
        {"global signature not Base64", with_line(3, "%%%%")},
        {"oversized", good + std::string(20000, 'a')},
    };
    for (const auto& c : cases) {
        const auto parsed = minisign::parse_signature(c.text);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().kind, ErrorKind::Signature) << c.what;
    }
}

TEST(UpdaterSignatureTest, TrustedCommentsAreReadWordByWord) {
    const auto ours = minisign::parse_trusted_comment("timestamp:1760000000 file:orvanta.tar.gz version:2.1.0");
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->timestamp, "1760000000");
    EXPECT_EQ(ours->file, "orvanta.tar.gz");
    EXPECT_EQ(ours->version, "2.1.0");

    // minisign's own default: tabs and a bare "hashed".
    const auto minisigns = minisign::parse_trusted_comment("timestamp:1\tfile:a.tar.gz\thashed");
    ASSERT_TRUE(minisigns);
    EXPECT_EQ(minisigns->file, "a.tar.gz");
    EXPECT_FALSE(minisigns->version.has_value());

    const auto twice = minisign::parse_trusted_comment("file:a version:2.1.0 version:1.0.0");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().reason.find("\"version\" twice"), std::string::npos);
}

// Our verifier against the real tool's output, so the formats are minisign's
// and not merely our own test signer's.
TEST(UpdaterSignatureTest, SignaturesMadeByMinisignVerify) {
    const std::string tool = ORVANTA_MINISIGN;
    if (tool.empty()) GTEST_SKIP() << "minisign is not installed";
    const TempDir dir;
    const auto run = [](const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    };
    run("'" + tool + "' -G -W -p '" + (dir / "key.pub").string() + "' -s '" + (dir / "key.sec").string() + "'");
    const auto key = minisign::parse_public_key(read_file(dir / "key.pub"));
    ASSERT_TRUE(key) << key.error().reason;
    write_file(dir / "release.tar.gz", std::string(100000, 'r'));

    for (const std::string flag : {"-l", ""}) {
        SCOPED_TRACE(flag.empty() ? "prehashed (default)" : "legacy");
        run("'" + tool + "' -S " + flag + " -s '" + (dir / "key.sec").string() + "' -m '" +
            (dir / "release.tar.gz").string() + "' -x '" + (dir / "release.minisig").string() + "' -t '" + comment +
            "'");
        const auto signature = minisign::parse_signature(read_file(dir / "release.minisig"));
        ASSERT_TRUE(signature) << signature.error().reason;
        EXPECT_EQ(signature->algorithm, flag.empty() ? Algorithm::Prehashed : Algorithm::Legacy);
        EXPECT_EQ(signature->trusted_comment, comment);
        const auto verified = minisign::verify_file(*key, *signature, dir / "release.tar.gz");
        EXPECT_TRUE(verified) << verified.error().reason;

        write_file(dir / "other.tar.gz", std::string(100000, 's'));
        EXPECT_FALSE(minisign::verify_file(*key, *signature, dir / "other.tar.gz"));
        EXPECT_FALSE(minisign::verify_file(TestKey().public_key(), *signature, dir / "release.tar.gz"));
    }
}

}  // namespace
