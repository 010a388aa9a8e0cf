// Page operations that need no toolkit: the application's identity, path
// arithmetic and well-known folders, events, resources, and ending or
// restarting the application.
#include <filesystem>

#include "bridge/bridge.hpp"
#include "bridge/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "server/log_file.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

#ifndef ORVANTA_SHELL_VERSION
#error "the build defines ORVANTA_SHELL_VERSION"
#endif

namespace orvanta::shell {
namespace {

namespace fs = std::filesystem;
using config::OperationKey;

// Answers a call with a value computed at once.
template <class Fn>
OperationHandler answer(Fn fn) {
    // The reply runs before the handler returns, on the same thread. If fn throws, no reply has
    // been made yet, and Bridge::handle turns the exception into a Failed answer.
    return [fn](const Call& call, Reply reply) { reply(fn(call)); };
}

// The folder of the running program, where the installation keeps what it
// ships beside it.
std::optional<fs::path> own_folder() {
    const auto program = platform::own_executable();
    if (!program) return std::nullopt;
    return program->parent_path();
}

// The package the running executable came from, as the installer recorded it
// beside the executable ("deb", "archive"); nothing in a build tree.
Json package_kind() {
    // The page gets null both when the program's own path is unknown and when no package kind can
    // be read. The lookup is repeated on every call.
    const auto folder = own_folder();
    if (!folder) return nullptr;
    auto kind = updater::read_package_kind(*folder);
    if (!kind) return nullptr;
    return *kind;
}

// A path as UTF-8, whatever the system's own form of it (on Windows,
// string() would give the ANSI code page's).
std::string utf8(const fs::path& path) {
    // u8string gives char8_t elements, which std::string does not accept directly, so the bytes
    // are copied one by one without conversion.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Uses the overload that reports through an error code, because the current folder may have been
// deleted and the other overload would throw. The root then stands in, so that relative paths
// still have a base.
std::string current_folder() {
    std::error_code error;
    const fs::path folder = fs::current_path(error);
    if (error) return native_path_style() == PathStyle::Windows ? "C:\\" : "/";
    return utf8(folder);
}

template <class T>
using Arg = boost::system::result<T, BridgeError>;

// Requires "paths" to be an array of strings. A missing argument, or a single element of another
// type, gives an Invalid error that the operations below pass on unchanged.
Arg<std::vector<std::string>> path_list(const Call& call) {
    auto paths = argument<std::vector<std::string>>(call, "paths");
    if (!paths) return paths.error();
    return *paths;
}

}  // namespace

// Names are compared exactly, including case. No match means the name is not a user folder at all,
// which differs from a folder the desktop does not have.
std::optional<UserFolder> user_folder_named(std::string_view name) {
    for (const auto& [folder_name, folder] : user_folders)
        if (folder_name == name) return folder;
    return std::nullopt;
}

void provide_portable_operations(Bridge& bridge, const AppHandle& app, PortableOperations platform) {
    // The handlers below keep references to this context, to the event hub and to the resource
    // table, so the context must live as long as the bridge.
    const config::AppContext& context = app.context();

    // Application
    bridge.provide("app", "name",
                   answer([&context](const Call&) -> BridgeResult { return context.settings.product_name; }));
    bridge.provide("app", "version",
                   answer([&context](const Call&) -> BridgeResult { return context.settings.version; }));
    bridge.provide("app", "identifier",
                   answer([&context](const Call&) -> BridgeResult { return context.settings.identifier; }));
    bridge.provide("app", "bundleType", answer([](const Call&) -> BridgeResult { return package_kind(); }));
    bridge.provide("app", "shellVersion", answer([](const Call&) -> BridgeResult { return ORVANTA_SHELL_VERSION; }));
    bridge.provide("app", "supportsMultipleWindows", answer([](const Call&) -> BridgeResult { return true; }));
    // Application-level events (a mobile system's back button) do not exist on
    // the desktop.
    for (const char* operation : {"registerListener", "removeListener"})
        bridge.provide("app", operation,
                       answer([](const Call& call) -> BridgeResult { return unsupported_here(call.key); }));

    // Events
    EventHub& events = bridge.events();
    bridge.provide("event", "listen", answer([&events](const Call& call) -> BridgeResult {
                       auto name = argument<std::string>(call, "event");
                       if (!name) return name.error();
                       // The same name rule applies to listen and emit, so a page cannot register
                       // for a name that emit would reject.
                       if (!EventHub::valid_event_name(*name)) return invalid_argument(call.key, "invalid event name");
                       // The page needs the returned id for unlisten and finds it in each
                       // delivery, where it tells listeners of one event apart.
                       return events.listen(call.caller, *name);
                   }));
    bridge.provide("event", "unlisten", answer([&events](const Call& call) -> BridgeResult {
                       auto name = argument<std::string>(call, "event");
                       if (!name) return name.error();
                       auto id = argument<std::uint64_t>(call, "id");
                       if (!id) return id.error();
                       // An unknown id or a different event name answers false rather than an
                       // error, so removing a listener twice does no harm.
                       return events.unlisten(call.caller, *name, *id);
                   }));
    // Builds both emit operations. The flag is fixed when the operation is provided: only emitTo
    // reads "target", and it fails without one instead of falling back to every page.
    auto emit = [&events](bool targeted) {
        return answer([&events, targeted](const Call& call) -> BridgeResult {
            auto name = argument<std::string>(call, "event");
            if (!name) return name.error();
            if (!EventHub::valid_event_name(*name)) return invalid_argument(call.key, "invalid event name");
            std::optional<std::string> target;
            if (targeted) {
                auto label = argument<std::string>(call, "target");
                if (!label) return label.error();
                target = *label;
            }
            // A missing payload is delivered as null. The emitting page receives the event too if
            // it listens for it and the target, if given, matches.
            events.emit(*name, call.args.value("payload", Json()), target);
            return Json(nullptr);
        });
    };
    bridge.provide("event", "emit", emit(false));
    bridge.provide("event", "emitTo", emit(true));

    // Resources
    ResourceTable& resources = bridge.resources();
    bridge.provide("resources", "close", answer([&resources](const Call& call) -> BridgeResult {
                       auto id = argument<std::uint32_t>(call, "rid");
                       if (!id) return id.error();
                       // The lookup uses the caller's own web view label, so a page cannot close a
                       // resource of another web view by guessing its number. Closing the same id
                       // twice gives an error the second time.
                       if (!resources.close(call.caller.web_view_label, *id))
                           return invalid_argument(call.key, "no resource " + std::to_string(*id) + " in this page");
                       return Json(nullptr);
                   }));

    // Paths
    auto user_directory = platform.user_directory;
    // Fixed once here and copied into each path handler, so all of them apply the same separator
    // and root rules.
    const PathStyle style = native_path_style();
    bridge.provide("path", "resolveDirectory",
                   answer([&context, user_directory, style](const Call& call) -> BridgeResult {
                       auto kind = argument<std::string>(call, "directory");
                       if (!kind) return kind.error();
                       using platform::BaseFolder;
                       const std::string& id = context.settings.identifier;
                       // The application's own folder below a base folder, when there is one.
                       const auto own = [&id, style](std::optional<std::string> base) -> std::optional<std::string> {
                           // Passes an absent base folder on as absent, so that the error below is
                           // given instead of a path made of the identifier alone.
                           if (!base) return std::nullopt;
                           return join_paths({*base, id}, style);
                       };
                       // Stays empty when the name is known but the system has no such folder. A
                       // branch added to the chain below should do the same and leave the error to
                       // the check at its end.
                       std::optional<std::string> found;
                       if (*kind == "home") found = platform::home_folder();
                       else if (*kind == "config") found = platform::base_folder(BaseFolder::Config);
                       else if (*kind == "data") found = platform::base_folder(BaseFolder::Data);
                       else if (*kind == "localData") found = platform::base_folder(BaseFolder::LocalData);
                       else if (*kind == "cache") found = platform::base_folder(BaseFolder::Cache);
                       else if (*kind == "appConfig") found = own(platform::base_folder(BaseFolder::Config));
                       else if (*kind == "appData") found = own(platform::base_folder(BaseFolder::Data));
                       else if (*kind == "appLocalData") found = own(platform::base_folder(BaseFolder::LocalData));
                       else if (*kind == "appCache") found = own(platform::base_folder(BaseFolder::Cache));
                       else if (*kind == "appLog") found = path_folder(server::sidecar_log_path(), style);
                       else if (*kind == "executable") found = platform::base_folder(BaseFolder::Executable);
                       else if (*kind == "font") found = platform::base_folder(BaseFolder::Font);
                       else if (*kind == "runtime") found = platform::base_folder(BaseFolder::Runtime);
                       else if (*kind == "temp") found = platform::base_folder(BaseFolder::Temp);
                       else if (*kind == "resource") {
                           // Stays empty when the program cannot find its own path, which the page
                           // sees as a missing resource folder.
                           if (const auto folder = own_folder()) found = utf8(*folder);
                       } else if (const auto folder = user_folder_named(*kind)) {
                           // The desktop lookup is optional; without it every user folder is
                           // reported as missing.
                           if (user_directory) found = user_directory(*folder);
                       } else {
                           // An unknown name is the caller's mistake and gives Invalid, while a
                           // known folder that is absent here gives Failed.
                           return invalid_argument(call.key, "unknown folder \"" + *kind + "\"");
                       }
                       if (!found) return failed("path.resolveDirectory: this system has no " + *kind + " folder");
                       return *found;
                   }));
    bridge.provide("path", "resolve", answer([style](const Call& call) -> BridgeResult {
                       auto paths = path_list(call);
                       if (!paths) return paths.error();
                       // The current folder is read on each call, so the result follows a later
                       // change of the working directory.
                       return resolve_paths(*paths, current_folder(), style);
                   }));
    bridge.provide("path", "normalize", answer([style](const Call& call) -> BridgeResult {
                       auto path = argument<std::string>(call, "path");
                       if (!path) return path.error();
                       return normalize_path(*path, style);
                   }));
    bridge.provide("path", "join", answer([style](const Call& call) -> BridgeResult {
                       auto paths = path_list(call);
                       if (!paths) return paths.error();
                       return join_paths(*paths, style);
                   }));
    bridge.provide("path", "dirname", answer([style](const Call& call) -> BridgeResult {
                       auto path = argument<std::string>(call, "path");
                       if (!path) return path.error();
                       return path_folder(*path, style);
                   }));
    bridge.provide(
        "path", "basename", answer([style](const Call& call) -> BridgeResult {
            auto path = argument<std::string>(call, "path");
            if (!path) return path.error();
            auto suffix = optional_argument<std::string>(call, "ext");
            if (!suffix) return suffix.error();
            std::string name = path_file_name(*path, style);
            // Removes the suffix only if something is left of the name. With name "report.txt" and
            // ext ".txt", 10 > 4 holds and "report" remains; for the name ".txt", 4 > 4 fails and
            // it is kept whole. The suffix is matched literally, so ext "txt" would leave
            // "report.".
            if (*suffix && !(*suffix)->empty() && name.size() > (*suffix)->size() && name.ends_with(**suffix))
                name.resize(name.size() - (*suffix)->size());
            return name;
        }));
    bridge.provide("path", "extname", answer([style](const Call& call) -> BridgeResult {
                       auto path = argument<std::string>(call, "path");
                       if (!path) return path.error();
                       const std::string name = path_file_name(*path, style);
                       auto dot = name.rfind('.');
                       // A name that only begins with a dot has no extension. The file name
                       // "archive.tar.gz" has its last dot at index 11 and gives ".gz", ".profile"
                       // has it at index 0 and gives an empty string, and "name." gives ".".
                       if (dot == std::string::npos || dot == 0) return std::string();
                       return name.substr(dot);
                   }));
    bridge.provide("path", "isAbsolute", answer([style](const Call& call) -> BridgeResult {
                       auto path = argument<std::string>(call, "path");
                       if (!path) return path.error();
                       return is_absolute_path(*path, style);
                   }));

    // Process: both go through the normal exit request, so the server is
    // stopped as on every other way out.
    auto request_exit = platform.request_exit;
    bridge.provide("process", "exit", [request_exit](const Call& call, Reply reply) {
        auto code = optional_argument<int>(call, "code");
        // A code of the wrong type answers with an error and the application keeps running; a
        // missing or null code means 0.
        if (!code) return reply(code.error());
        // Answered before the exit is requested, since afterwards the page may no longer be there
        // to receive it.
        reply(Json(nullptr));
        request_exit(code->value_or(0));
    });
    // Copied rather than moved, because the update operations at the end are given the same
    // function.
    auto request_restart = platform.request_restart;
    bridge.provide("process", "restart", [request_restart](const Call&, Reply reply) {
        // Replies first for the same reason as exit. Arguments are ignored: the empty value asks
        // for the running program again, so a page cannot name another one here.
        reply(Json(nullptr));
        request_restart(std::nullopt);
    });

    // Updates share the restart path used above.
    provide_update_operations(bridge, app, platform.request_restart);
}

}  // namespace orvanta::shell
