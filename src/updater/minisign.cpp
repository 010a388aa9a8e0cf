#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvanta::updater::minisign {
namespace {

constexpr std::string_view not_release_key = "the signature was not made with Orvanta's release key";

Error signature_error(std::string reason) { return {ErrorKind::Signature, std::move(reason)}; }

Result<> sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) return Error{ErrorKind::Signature, "the signature library could not be initialised"};
    return {};
}

// A read-only view of a whole file; files of any size, mapped rather than read.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return;
        size_ = static_cast<std::size_t>(info.st_size);
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data == MAP_FAILED) return;
        data_ = static_cast<const std::uint8_t*>(data);
        ok_ = true;
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

Result<> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (auto ready = sodium_ready(); !ready) return ready;
    if (signature.key_id != key.key_id) {
        return signature_error(std::string(not_release_key) + " (it names key " + key_id_text(signature.key_id) +
                               ", the release key is " + key.key_id_text() + ")");
    }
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
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (verified != 0) {
        return signature_error("the downloaded file does not match its signature: it was altered or is not the file that was signed");
    }
    return {};
}

Result<> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    const MappedFile mapped(file);
    if (!mapped.ok()) return signature_error("the downloaded file could not be read for verification");
    return verify_data(key, signature, mapped.bytes());
}

}  // namespace orvanta::updater::minisign
