// Setup programs are Windows releases; no installation here is updated by one.
#include "updater/archive_install.hpp"

namespace orvanta::updater::detail {

Result<> hand_over_to_setup(const std::filesystem::path& setup, const Installation&) {
    return Error{ErrorKind::Installation,
                 "the release file " + setup.filename().string() + " is a Windows setup, which this system can't run"};
}

}  // namespace orvanta::updater::detail
