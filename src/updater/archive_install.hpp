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

// Unpacks the archive's top folder as `destination`, checking every member
// before it is written (the refusals above but the links that lead out
// through other links, which only the unpacked tree shows). Each system's own:
// libarchive on Linux (unpack_libarchive.cpp); a build without an archive
// reader refuses every archive (unpack_unavailable.cpp).
Result<> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Hands a verified setup program over to a step that waits until this
// process has ended, runs the setup silently into the installation's folder
// and then starts the program installed there. Each system's own: Windows
// (platform/win32/setup_handover_win32.cpp); elsewhere there are no setups.
Result<> hand_over_to_setup(const std::filesystem::path& setup, const Installation& installation);

}  // namespace orvanta::updater::detail
