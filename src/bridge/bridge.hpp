// The page bridge: how a page's call through `window.orvanta` becomes a native
// operation. The transport (a backend's business) turns a request into a
// BridgeRequest; the Bridge decides, before anything runs, whether the page
// may call the operation, and routes it to the facility that provides it.
//
// Threads: handle() and every OperationHandler run on the UI thread. A handler
// may finish later, from any thread, by calling its Reply exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "config/grant_table.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell {

using Json = nlohmann::json;

// Who is calling, as the transport saw it. The origin is the web view's own
// `Origin` header, which page script cannot set; what it means for the call
// is the bridge's decision (config::origin_kind), never the transport's.
struct Caller {
    std::string window_label;
    std::string web_view_label;
    std::string origin;   // empty when the request carried none
    std::string page_id;  // picked by the page's bridge script; names its event mailbox
};

struct BridgeError {
    enum class Kind {
        Refused,      // the page may not call this operation
        Declined,     // no facility provides it and the application's handler declined it
        Unsupported,  // exists on other platforms only
        Unavailable,  // not part of this build
        Invalid,      // malformed arguments
        Failed,       // tried and failed
    };
    Kind kind;
    std::string message;
};

std::string_view kind_name(BridgeError::Kind kind);

// A value for the page or the reason it gets none. (A Json converts to almost
// anything, which rules out the general result templates.)
class BridgeResult {
public:
    BridgeResult(BridgeError error) : error_(std::move(error)) {}
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, BridgeError> && !std::is_same_v<std::decay_t<T>, BridgeResult> &&
             std::is_constructible_v<Json, T>) BridgeResult(T&& value)
        : value_(std::forward<T>(value)) {}

    explicit operator bool() const { return !error_; }
    const Json& operator*() const { return value_; }
    const BridgeError& error() const { return *error_; }

private:
    Json value_;
    std::optional<BridgeError> error_;
};
// Finishes one call. Exactly once per call, from any thread.
using Reply = std::function<void(BridgeResult)>;

struct Call {
    config::OperationKey key;
    Json args;  // always an object
    Caller caller;
};

using OperationHandler = std::function<void(const Call&, Reply)>;

// Errors handlers commonly answer with.
BridgeError invalid_argument(const config::OperationKey& key, std::string_view what);
BridgeError unsupported_here(const config::OperationKey& key);
BridgeError failed(std::string message);

// Reads a required or optional argument of a given JSON type; the error names
// the operation and the argument.
template <class T>
boost::system::result<T, BridgeError> argument(const Call& call, const char* name) {
    auto found = call.args.find(name);
    if (found == call.args.end()) return invalid_argument(call.key, std::string("missing argument \"") + name + '"');
    try {
        return found->template get<T>();
    } catch (const Json::exception&) {
        return invalid_argument(call.key, std::string("argument \"") + name + "\" has the wrong type");
    }
}
template <class T>
boost::system::result<std::optional<T>, BridgeError> optional_argument(const Call& call, const char* name) {
    auto found = call.args.find(name);
    if (found == call.args.end() || found->is_null()) return std::optional<T>();
    try {
        return std::optional<T>(found->template get<T>());
    } catch (const Json::exception&) {
        return invalid_argument(call.key, std::string("argument \"") + name + "\" has the wrong type");
    }
}

// A native object a page holds by number: an image, a menu, a menu item, a
// tray icon. Released by `resources.close` or when its web view goes away.
class Resource {
public:
    virtual ~Resource() = default;
    virtual std::string_view kind() const = 0;
};

// Resources by id, per web view. Ids are never reused within a process.
class ResourceTable {
public:
    std::uint32_t add(const std::string& web_view_label, std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> find(const std::string& web_view_label, std::uint32_t id) const;
    // The resource of that id when it has the wanted type.
    template <class T>
    std::shared_ptr<T> find_as(const std::string& web_view_label, std::uint32_t id) const {
        return std::dynamic_pointer_cast<T>(find(web_view_label, id));
    }
    // The id under which a web view holds a resource, if it holds it.
    std::optional<std::uint32_t> id_of(const std::string& web_view_label, const Resource* resource) const;
    bool close(const std::string& web_view_label, std::uint32_t id);
    void close_all(const std::string& web_view_label);

private:
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::string, std::map<std::uint32_t, std::shared_ptr<Resource>>> by_web_view_;
};

// Events between pages and the native side. A page listens through its
// mailbox; its bridge script keeps one request waiting for deliveries.
class EventHub {
public:
    struct Mailbox {
        std::string window_label;
        std::string web_view_label;
        std::string page_id;
    };

    // Registers a listener for `event` in the calling page; returns its id.
    std::uint64_t listen(const Caller& caller, const std::string& event);
    bool unlisten(const Caller& caller, const std::string& event, std::uint64_t id);
    // To every listener of the event, or only to those in pages whose window
    // or web view carries the target label.
    void emit(const std::string& event, const Json& payload, const std::optional<std::string>& target = std::nullopt);
    // Answers with the page's waiting deliveries at once, or parks the reply
    // until one arrives. A newer wait replaces an older one, which gets [].
    void wait(const Caller& caller, Reply reply);
    // A web view loaded another document: its pages' listeners and waits end.
    void forget_web_view(const std::string& web_view_label);

    static bool valid_event_name(std::string_view name);

    // How much a page's waiting deliveries may weigh (event names and
    // payloads as text); beyond it the oldest are dropped.
    static constexpr std::size_t max_pending_bytes = 16 * 1024 * 1024;

private:
    struct Delivery {
        Json value;
        std::size_t size;  // of its event name and payload as text
    };
    struct Page {
        Mailbox where;
        std::map<std::uint64_t, std::string> listeners;  // id -> event
        std::vector<Delivery> pending;
        std::size_t pending_bytes = 0;
        Reply waiting;

        // The pending deliveries as the array a wait is answered with.
        Json take_pending();
    };
    using PageKey = std::pair<std::string, std::string>;  // web view label, page id

    static constexpr std::size_t max_pending = 4096;

    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<PageKey, Page> pages_;
};

struct BridgeRequest {
    std::string facility;
    std::string operation;
    Caller caller;
    // Reads the body, JSON text {"page": id, "args": {...}}, up to `limit + 1`
    // bytes. Called only once the request has passed every check.
    std::function<std::string(std::size_t limit)> read_body;
};

class Bridge {
public:
    // The largest request body a page may send.
    static constexpr std::size_t max_body_bytes = 1024 * 1024;
    // How deeply a request's arrays and objects may nest: far beyond what
    // any operation's arguments need.
    static constexpr std::size_t max_nesting = 128;
    // The path a page's bridge script waits on for events; not an operation.
    static constexpr std::string_view event_wait_path = "__events/wait";

    Bridge(const config::GrantTable& grants,
           std::function<bool(std::string name, std::string payload)> command_handler);

    // Makes an operation part of the page interface. A handler of nullptr
    // marks an operation the interface offers but this build never grants.
    void provide(std::string facility, std::string operation, OperationHandler handler);
    const std::map<config::OperationKey, OperationHandler>& operations() const { return operations_; }

    // Decides and routes one request; the reply says how it went.
    void handle(BridgeRequest request, Reply reply);

    // The facilities and their operations, for the page script.
    Json interface_description() const;
    // The complete script that publishes `window.orvanta` in every page.
    std::string page_script() const;

    EventHub& events() { return events_; }
    ResourceTable& resources() { return resources_; }
    const config::GrantTable& grants() const { return grants_; }

private:
    const config::GrantTable& grants_;
    std::function<bool(std::string, std::string)> command_handler_;
    std::map<config::OperationKey, OperationHandler> operations_;
    EventHub events_;
    ResourceTable resources_;
};

// The user's folders that the desktop names and a page may ask for (under
// these names), as opposed to the ones derived from the home folder.
enum class UserFolder { Audio, Desktop, Document, Download, Picture, Public, Template, Video };
inline constexpr std::pair<std::string_view, UserFolder> user_folders[] = {
    {"audio", UserFolder::Audio},       {"desktop", UserFolder::Desktop}, {"document", UserFolder::Document},
    {"download", UserFolder::Download}, {"picture", UserFolder::Picture}, {"public", UserFolder::Public},
    {"template", UserFolder::Template}, {"video", UserFolder::Video},
};
std::optional<UserFolder> user_folder_named(std::string_view name);

// What the portable operations need of the platform.
struct PortableOperations {
    std::function<void(int exit_code)> request_exit;
    // Ends the application normally, then starts `program` (by default the
    // running one) in its place.
    std::function<void(std::optional<std::string> program)> request_restart;
    // Where the desktop keeps the user's folders of each kind; nothing when it
    // has none of that kind.
    std::function<std::optional<std::string>(UserFolder folder)> user_directory;
};
// Application identity, paths, events, resources, the process and updates.
void provide_portable_operations(Bridge& bridge, const AppHandle& app, PortableOperations platform);

// Checking for, downloading and installing a newer release; progress goes to
// the calling page as "orvanta://updater/progress" events.
void provide_update_operations(Bridge& bridge, const AppHandle& app,
                               std::function<void(std::optional<std::string> program)> request_restart);

// The page bridge of this application, assembled once, by the core: the
// settings' grant table, the operations the core carries out, the backend's
// own, and the never-granted ones, as config/operation_table.hpp lists them.
// A backend adds only this and its transport.
struct BackendOperations {
    // Where the desktop keeps the user's folders of each kind; nothing when it
    // has none of that kind.
    std::function<std::optional<std::string>(UserFolder folder)> user_directory;
    // Registers every operation the table leaves to the backend
    // (config::Offer::Backend), and no other.
    std::function<void(Bridge& bridge)> provide;
};
std::unique_ptr<Bridge> assemble_bridge(const AppHandle& app, CommandHandler command_handler,
                                        BackendOperations backend);

// The core's part of the bridge: every operation the table leaves to the core
// (application identity, events, paths, the process, resources, updates), and
// the never-granted ones.
void provide_core_operations(Bridge& bridge, const AppHandle& app,
                             std::function<std::optional<std::string>(UserFolder folder)> user_directory);

// Every never-granted operation of the table, with no handler, so that a
// page's attempt is answered, and refused.
void provide_never_granted_operations(Bridge& bridge);

// Where a bridge's operations disagree with the table, one text each (an
// operation nothing provides, one the table lacks, a handler for a
// never-granted operation or none for a granted one); empty when they agree.
std::vector<std::string> operation_table_mismatches(const Bridge& bridge);

}  // namespace orvanta::shell
