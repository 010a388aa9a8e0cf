// The update facility's operations as the page bridge calls them: one
// interface in front of everything that needs the network, signature and
// archive libraries.
//
// Those libraries (libcurl with OpenSSL and GnuTLS, libsodium, libarchive)
// stay out of the application's own start: linked in, they cost every launch
// some 17 ms and the process about 5 MiB (measured side by side: 160.7 against
// 155.6 MiB resident with the gateway page shown) although nothing uses them
// until a page asks for an update. So the operations live in a module of their own, built
// from orvanta_updater and loaded by load_service() the first time a page
// asks; the settings check at start-up needs none of it (settings.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/app_settings.hpp"
#include "updater/updater.hpp"

namespace orvanta::updater {

// Where releases come from and what they are compared with.
struct Source {
    nlohmann::json facility_settings;  // the "updater" entry, as compiled in
    config::SemanticVersion running_version;
    // For tests only; see Options::test_authority.
    std::optional<std::filesystem::path> test_authority;
};

class Service {
public:
    virtual ~Service() = default;

    // Updater::check against the source's endpoint and key.
    virtual Result<Release> check(const Source& source) = 0;
    // Updater::download; the folder goes when the last holder lets go.
    virtual Result<std::shared_ptr<DownloadedUpdate>> download(const Source& source, const Release& release,
                                                               const Progress& progress) = 0;
    // The running program's installation, when install_update could replace it.
    virtual Result<Installation> installable() = 0;
    virtual Result<Installed> install(std::shared_ptr<DownloadedUpdate> update, const Installation& installation) = 0;
    virtual Result<Installed> download_and_install(const Source& source, const Release& release,
                                                   const Installation& installation, const Progress& progress) = 0;
};

// The module's one exported function, by this name: the service, or nothing
// when the caller was built against another revision of this interface.
inline constexpr const char* service_entry_name = "orvanta_update_service";
// Raised whenever Service or the records it passes change shape.
inline constexpr int service_revision = 2;
using ServiceEntry = Service* (*)(int revision);

// The service itself, or nothing for another revision: what the module's entry
// returns. Windows links it in instead (its transfers need only system DLLs).
Service* updater_service(int revision);

// The service, its module loaded on the first call (later calls return the
// same one). Fails with ErrorKind::Installation, saying which file and why,
// when the module is missing or unfit. Thread-safe; implemented per platform.
Result<Service*> load_service();

}  // namespace orvanta::updater
