// Installing a release: which installation this is, whether it may replace
// itself, and the checks and the swap around unpacking a release archive.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system.hpp"
#include "updater/archive_install.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view apt_command = "sudo apt update && sudo apt install --only-upgrade orvanta";

Error installation_error(std::string reason) { return {ErrorKind::Installation, std::move(reason)}; }
Error archive_error(std::string reason) { return installation_error("the release archive " + std::move(reason)); }

// The file system resolves a link's target one part at a time, following
// every link it meets on the way, each relative to the folder that holds it:
// "a -> c/.." leads out when c is itself a link to a folder one deeper. This
// walks `link` (relative to `tree`) the same way over what is on disk, and
// says whether it ever steps above `tree` or to an absolute path. A part that
// does not exist is taken as a folder, so a link that a later folder would
// turn outward is refused now. Too many links on the way (a loop) is refused
// too, as the system would refuse to follow it.
bool resolves_inside(const fs::path& tree, const fs::path& link) {
    constexpr int max_links_followed = 40;  // the kernel's own limit
    std::vector<std::string> place;         // where the walk stands, below tree
    std::vector<std::string> pending;       // the parts still to walk, last first
    for (const auto& part : link) pending.insert(pending.begin(), part.string());
    int followed = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (place.empty()) return false;
            place.pop_back();
            continue;
        }
        place.push_back(part);
        fs::path here = tree;
        for (const auto& step : place) here /= step;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(here, error))) continue;
        if (++followed > max_links_followed) return false;
        const fs::path target = fs::read_symlink(here, error);
        if (error || target.empty() || target.is_absolute()) return false;
        place.pop_back();  // the target is relative to the link's folder
        std::vector<std::string> target_parts;
        for (const auto& step : target) target_parts.push_back(step.string());
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_back(*it);
    }
    return true;
}

// The first link in the unpacked tree that leads out of it, if any.
std::optional<std::string> link_leading_out(const fs::path& tree) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const fs::path relative = it->path().lexically_relative(tree);
        if (!resolves_inside(tree, relative)) {
            std::error_code ignored;
            return relative.string() + " -> " + fs::read_symlink(it->path(), ignored).string();
        }
    }
    if (error) return "(the unpacked tree could not be read: " + error.message() + ")";
    return std::nullopt;
}

// The unpacked tree must be a relocatable Orvanta: the program where ours is,
// and the mark that says the tree updates itself.
Result<> check_tree(const fs::path& tree, const Installation& installation) {
    const fs::path relative = installation.executable.lexically_relative(installation.root);
    std::error_code error;
    const auto program = fs::symlink_status(tree / relative, error);
    if (error || !fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none) {
        return archive_error("holds no program " + relative.string());
    }
    if (read_package_kind(tree / "lib" / "orvanta") != "archive") {
        return archive_error("is not a relocatable Orvanta (lib/orvanta/package-kind does not say \"archive\")");
    }
    return {};
}

// Swapping replaces the whole folder, so it must be Orvanta's alone: what sits
// at its top the release must have too, and its bin/ and lib/ hold only our
// own. This stops an archive unpacked into a shared prefix (/usr/local,
// ~/.local) from taking everything else there with it.
Result<> check_dedicated(const fs::path& root, const fs::path& tree) {
    const auto foreign = [&](const std::string& name) {
        return installation_error("the installation folder " + root.string() + " holds " + name +
                                  ", which is not part of Orvanta; install Orvanta in a folder of its own");
    };
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (!fs::exists(fs::symlink_status(tree / name))) return foreign(name);
    }
    if (error) return installation_error("the installation folder can't be read: " + error.message());
    for (const char* shared : {"bin", "lib"}) {
        for (const auto& entry : fs::directory_iterator(root / shared, error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("orvanta")) return foreign(std::string(shared) + "/" + name);
        }
    }
    return {};
}

// Puts `tree` where `root` is in one step; the old tree ends up at `tree`.
// Where the file system can't exchange, two renames with a way back.
Result<> swap_into_place(const fs::path& tree, const fs::path& root, const fs::path& spare) {
    const std::error_code exchanged = platform::exchange_paths(tree, root);
    if (!exchanged) return {};
    if (exchanged != std::errc::not_supported) {
        return installation_error("the installation could not be replaced: " + exchanged.message());
    }
    std::error_code error;
    fs::rename(root, spare, error);
    if (error) return installation_error("the installation could not be replaced: " + error.message());
    fs::rename(tree, root, error);
    if (error) {
        std::error_code ignored;
        fs::rename(spare, root, ignored);
        return installation_error("the installation could not be replaced: " + error.message());
    }
    return {};
}

}  // namespace

namespace detail {

Result<> replace_with_archive(const fs::path& archive_path, const Installation& installation) {
    if (auto installable = check_installable(installation); !installable) return installable;
    const fs::path& root = installation.root;

    // Beside the installation, so the swap is a rename on one file system; 0700
    // so nobody else can reach into the new tree before it is in place.
    const auto folder = platform::make_private_folder(root.parent_path(), ".orvanta-update-");
    if (!folder) {
        return installation_error("Orvanta can't write beside its installation folder (" + root.parent_path().string() +
                                  "): " + folder.error().message());
    }
    const fs::path staging = *folder;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{staging};

    const fs::path tree = staging / "new";
    if (auto unpacked = unpack_archive(archive_path, tree); !unpacked) return unpacked;
    // Only now is every link in place to be resolved as the system will.
    if (auto out = link_leading_out(tree)) return archive_error("holds a link pointing outside it: " + *out);
    if (auto checked = check_tree(tree, installation); !checked) return checked;
    if (auto dedicated = check_dedicated(root, tree); !dedicated) return dedicated;

    std::error_code error;
    if (const auto status = fs::status(root, error); !error) {
        fs::permissions(tree, status.permissions() & fs::perms(0755), fs::perm_options::replace, error);
    }
    return swap_into_place(tree, root, staging / "old");
}

}  // namespace detail

Result<Installation> find_installation(const fs::path& executable) {
    std::error_code error;
    const fs::path program = fs::canonical(executable, error);
    if (error) return installation_error("the program's own location is unknown: " + error.message());
    // The program sits in <root>/lib/orvanta with the package mark beside it;
    // <root>/bin/orvanta only links to it.
    const fs::path app_dir = program.parent_path();
    const auto kind = read_package_kind(app_dir);
    // The Windows setup's one folder: the program and its mark side by side.
    if (kind == "nsis") return Installation{app_dir, program, PackageKind::Nsis};
    if (!kind || app_dir.filename() != "orvanta" || app_dir.parent_path().filename() != "lib") {
        return installation_error(
            "this copy of Orvanta was not installed from a release package, so it can't update itself");
    }
    const fs::path root = app_dir.parent_path().parent_path();
    if (*kind == "archive") return Installation{root, program, PackageKind::Archive};
    if (*kind == "deb") return Installation{root, program, PackageKind::Deb};
    return installation_error("this copy of Orvanta comes from an unknown kind of package (\"" + *kind + "\")");
}

Result<Installation> current_installation() {
    const auto program = platform::own_executable();
    if (!program) return installation_error("the program's own location is unknown: " + program.error().message());
    return find_installation(*program);
}

Result<> check_installable(const Installation& installation) {
    if (installation.kind == PackageKind::Deb) {
        return Error{ErrorKind::PackageManager,
                     "Orvanta was installed with the system's package manager, which installs its updates too: run " +
                         std::string(apt_command)};
    }
    return {};
}

Result<Installed> install_update(DownloadedUpdate update, const Installation& installation) {
    if (auto installable = check_installable(installation); !installable) return installable.error();
    if (installation.kind == PackageKind::Nsis) {
        if (!update.file().filename().string().ends_with("-setup.exe")) {
            return installation_error("the release file " + update.file().filename().string() +
                                      " is not a setup program, which is what this installation updates from");
        }
        if (auto handed = detail::hand_over_to_setup(update.file(), installation); !handed) return handed.error();
        return Installed{update.release().version, installation.executable, true};
    }
    if (!update.file().filename().string().ends_with(".tar.gz")) {
        return installation_error("the release file " + update.file().filename().string() +
                                  " is not a .tar.gz archive, which is what this installation updates from");
    }
    if (auto replaced = detail::replace_with_archive(update.file(), installation); !replaced) return replaced.error();
    return Installed{update.release().version, installation.executable};
}

Result<Installed> download_and_install(const Updater& updater, const Release& release, const Installation& installation,
                                       const Progress& progress, std::stop_token stop) {
    if (auto installable = check_installable(installation); !installable) return installable.error();
    auto downloaded = updater.download(release, progress, std::move(stop));
    if (!downloaded) return downloaded.error();
    return install_update(std::move(*downloaded), installation);
}

}  // namespace orvanta::updater
