// Replacing a relocatable installation with a release archive. Only for
// archives whose signature was checked already: install_update is the way in.
#pragma once

#include <filesystem>

#include "updater/updater.hpp"

namespace orvanta::updater::detail {

// Unpacks a .tar.gz whose single top folder holds the new tree (bin/ lib/
// share/, as the relocatable package is made) into a private folder beside the installation, checks it, and swaps
// it with the installation in one rename; the old tree is then removed.
// Refuses archives with absolute paths, "..", links leading out of the tree,
// device or other special files, and trees without the program.
Result<> replace_with_archive(const std::filesystem::path& archive, const Installation& installation);

}  // namespace orvanta::updater::detail
