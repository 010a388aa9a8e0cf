// The archive reader of a build that has none (Windows, whose releases come
// as a signed setup program rather than an archive): every archive is refused
// with a reason.
#include "updater/archive_install.hpp"

namespace orvanta::updater::detail {

Result<> unpack_archive(const std::filesystem::path&, const std::filesystem::path&) {
    return Error{ErrorKind::Installation,
                 "the release archive can't be unpacked: this build of Orvanta has no archive reader"};
}

}  // namespace orvanta::updater::detail
