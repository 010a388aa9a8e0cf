// The update operations of the page bridge. Only a packaged page in window
// main can reach them, and nothing in the application starts them by itself.
// Network and disk work runs on the task runner; the page gets its answer
// when the work is done and download progress as events meanwhile.
#include <memory>
#include <mutex>

#include "bridge/bridge.hpp"
#include "shell/shell.hpp"
#include "updater/service.hpp"

namespace orvanta::shell {
namespace {

constexpr const char* progress_event = "orvanta://updater/progress";

// What the facility remembers between calls: the release the last check
// offered and the artefact downloaded for it. One operation at a time.
struct UpdateState {
    std::mutex mutex;
    bool busy = false;
    std::optional<updater::Release> offered;
    std::shared_ptr<updater::DownloadedUpdate> downloaded;
};

BridgeError from_updater(const config::OperationKey& key, const updater::Error& error) {
    const auto kind =
        error.kind == updater::ErrorKind::PackageManager ? BridgeError::Kind::Unsupported : BridgeError::Kind::Failed;
    return {kind, key.text() + ": " + error.reason};
}

Json describe(const updater::Release& release) {
    return Json{{"version", release.version},   {"currentVersion", release.current_version},
                {"notes", release.notes},       {"pubDate", release.pub_date},
                {"platform", release.platform}, {"file", release.file_name}};
}

class UpdateOperations {
public:
    UpdateOperations(Bridge& bridge, const AppHandle& app,
                     std::function<void(std::optional<std::string>)> request_restart)
        : bridge_(bridge), app_(app), request_restart_(std::move(request_restart)) {}

    void check(const Call& call, Reply reply) {
        run(call, std::move(reply), [this, key = call.key]() -> BridgeResult {
            auto service = load_service(key);
            if (!service) return service.error();
            auto release = (*service)->check(source());
            std::lock_guard lock(state_.mutex);
            if (!release) {
                // Nothing newer is an answer, not a failure.
                if (release.error().kind == updater::ErrorKind::UpToDate) {
                    state_.offered.reset();
                    return Json(nullptr);
                }
                return from_updater(key, release.error());
            }
            state_.offered = *release;
            state_.downloaded.reset();
            return describe(*release);
        });
    }

    void download(const Call& call, Reply reply) {
        run(call, std::move(reply), [this, key = call.key, caller = call.caller]() -> BridgeResult {
            auto release = offered(key);
            if (!release) return release.error();
            auto service = load_service(key);
            if (!service) return service.error();
            auto downloaded = (*service)->download(source(), *release, progress_to(caller));
            if (!downloaded) return from_updater(key, downloaded.error());
            std::lock_guard lock(state_.mutex);
            state_.downloaded = std::move(*downloaded);
            return describe(*release);
        });
    }

    void install(const Call& call, Reply reply) {
        run(call, std::move(reply), [this, key = call.key]() -> BridgeResult {
            auto service = load_service(key);
            if (!service) return service.error();
            auto installation = installable(key, **service);
            if (!installation) return installation.error();
            std::shared_ptr<updater::DownloadedUpdate> downloaded;
            {
                std::lock_guard lock(state_.mutex);
                downloaded = std::move(state_.downloaded);
            }
            if (!downloaded) return BridgeError{BridgeError::Kind::Invalid, key.text() + ": download the update first"};
            auto installed = (*service)->install(std::move(downloaded), *installation);
            if (!installed) return from_updater(key, installed.error());
            restart_into(*installed);
            return Json{{"version", installed->version}};
        });
    }

    void download_and_install(const Call& call, Reply reply) {
        run(call, std::move(reply), [this, key = call.key, caller = call.caller]() -> BridgeResult {
            auto service = load_service(key);
            if (!service) return service.error();
            // Refused before any download where this installation can't be replaced.
            auto installation = installable(key, **service);
            if (!installation) return installation.error();
            auto release = offered(key);
            if (!release) return release.error();
            auto installed = (*service)->download_and_install(source(), *release, *installation, progress_to(caller));
            if (!installed) return from_updater(key, installed.error());
            restart_into(*installed);
            return Json{{"version", installed->version}};
        });
    }

private:
    template <class T>
    using Outcome = boost::system::result<T, BridgeError>;

    // Runs blocking work on the task runner, one update operation at a time.
    void run(const Call& call, Reply reply, std::function<BridgeResult()> work) {
        {
            std::lock_guard lock(state_.mutex);
            if (state_.busy) {
                reply(
                    BridgeError{BridgeError::Kind::Failed, call.key.text() + ": another update operation is running"});
                return;
            }
            state_.busy = true;
        }
        auto finish = [this, reply](BridgeResult result) {
            {
                std::lock_guard lock(state_.mutex);
                state_.busy = false;
            }
            reply(std::move(result));
        };
        // A failure that escapes the work still answers the page, and frees
        // the facility for the next operation.
        run_task(
            app_.tasks(), call.key.text(), [finish, work = std::move(work)] { finish(work()); },
            [finish, key = call.key](const std::string& error) {
                finish(BridgeError{BridgeError::Kind::Failed, key.text() + ": " + error});
            });
    }

    // The first update operation loads the facility's libraries.
    Outcome<updater::Service*> load_service(const config::OperationKey& key) {
        auto service = updater::load_service();
        if (!service) return from_updater(key, service.error());
        return *service;
    }

    updater::Source source() const {
        const auto& context = app_.context();
        updater::Source source{context.settings.facilities.value("updater", Json::object()),
                               context.package_info.version, std::nullopt};
        if (context.update_test_authority) source.test_authority = *context.update_test_authority;
        return source;
    }

    Outcome<updater::Release> offered(const config::OperationKey& key) {
        std::lock_guard lock(state_.mutex);
        if (!state_.offered)
            return BridgeError{BridgeError::Kind::Invalid, key.text() + ": no update has been offered; check first"};
        return *state_.offered;
    }

    Outcome<updater::Installation> installable(const config::OperationKey& key, updater::Service& service) {
        auto installation = service.installable();
        if (!installation) return from_updater(key, installation.error());
        return *installation;
    }

    // Progress reaches the pages of the calling window, about ten times a second.
    updater::Progress progress_to(const Caller& caller) {
        return [this, target = caller.web_view_label](std::uint64_t received, std::optional<std::uint64_t> total) {
            bridge_.events().emit(
                progress_event, Json{{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}}, target);
        };
    }

    void restart_into(const updater::Installed& installed) {
        // What installs it after the exit starts the new program itself.
        if (installed.installed_after_exit) {
            app_.request_exit(0);
            return;
        }
        request_restart_(installed.executable.string());
    }

    Bridge& bridge_;
    AppHandle app_;
    std::function<void(std::optional<std::string>)> request_restart_;
    UpdateState state_;
};

}  // namespace

void provide_update_operations(Bridge& bridge, const AppHandle& app,
                               std::function<void(std::optional<std::string>)> request_restart) {
    // Lives as long as the bridge, which is the process.
    auto operations = std::make_shared<UpdateOperations>(bridge, app, std::move(request_restart));
    bridge.provide("updater", "check", [operations](const Call& call, Reply reply) { operations->check(call, reply); });
    bridge.provide("updater", "download",
                   [operations](const Call& call, Reply reply) { operations->download(call, reply); });
    bridge.provide("updater", "install",
                   [operations](const Call& call, Reply reply) { operations->install(call, reply); });
    bridge.provide("updater", "downloadAndInstall",
                   [operations](const Call& call, Reply reply) { operations->download_and_install(call, reply); });
}

// Nothing in the application starts an update check; the facility only makes
// sure, at start-up, that the compiled-in endpoint and release key are usable,
// so a malformed build fails at once rather than on the first check.
Facility updater_facility() {
    return {"updater", [](Runtime&, const AppHandle& app) -> Result<> {
                const auto& facilities = app.context().settings.facilities;
                if (!facilities.contains("updater")) return Error{"no updater settings"};
                if (auto settings = updater::parse_settings(facilities.at("updater")); !settings) {
                    return Error{settings.error().reason};
                }
                return {};
            }};
}

}  // namespace orvanta::shell
