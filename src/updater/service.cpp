// orvanta_updater behind the Service interface: what the update module
// exports on Linux, and what the Windows program links in directly.
#include "updater/service.hpp"

namespace orvanta::updater {
namespace {

// Each operation builds its own Updater from the source, so nothing carries over from one call to
// the next. Malformed settings come back as the error of whichever operation was asked for.
Result<Updater> make_updater(const Source& source) {
    Options options;
    options.test_authority = source.test_authority;
    return Updater::create(source.facility_settings, source.running_version, options);
}

class ModuleService final : public Service {
public:
    Result<Release> check(const Source& source) override {
        auto updater = make_updater(source);
        if (!updater) return updater.error();
        return updater->check();
    }

    Result<std::shared_ptr<DownloadedUpdate>> download(const Source& source, const Release& release,
                                                       const Progress& progress) override {
        auto updater = make_updater(source);
        if (!updater) return updater.error();
        auto downloaded = updater->download(release, progress);
        if (!downloaded) return downloaded.error();
        // Moved into shared ownership, so the update lives as long as its last holder and not just
        // for this call.
        return std::make_shared<DownloadedUpdate>(std::move(*downloaded));
    }

    // Fails either when the current installation can't be determined or when check_installable
    // refuses it. The caller gets that step's own error.
    Result<Installation> installable() override {
        auto installation = current_installation();
        if (!installation) return installation.error();
        if (auto can = check_installable(*installation); !can) return can.error();
        return installation;
    }

    Result<Installed> install(std::shared_ptr<DownloadedUpdate> update, const Installation& installation) override {
        // The update is handed over as an rvalue, so other holders of the same pointer must treat
        // it as spent. The pointer must not be null.
        return install_update(std::move(*update), installation);
    }

    Result<Installed> download_and_install(const Source& source, const Release& release,
                                           const Installation& installation, const Progress& progress) override {
        auto updater = make_updater(source);
        if (!updater) return updater.error();
        // The qualification is needed: inside this class the bare name would find the member
        // function and not the free one.
        return updater::download_and_install(*updater, release, installation, progress);
    }
};

}  // namespace

Service* updater_service(int revision) {
    // Compared before any virtual call, because a caller built against another revision could
    // expect a different layout of Service.
    if (revision != service_revision) return nullptr;
    // Created on the first matching call and shared by later ones. The service keeps ownership of
    // itself, so callers must not delete the pointer.
    static ModuleService service;
    return &service;
}

}  // namespace orvanta::updater
