/*
 * Decides and routes the calls pages make, and keeps what pages hold between calls: native
 * resources and event mailboxes. Bridge::handle takes a request through the origin, existence,
 * grant, size, nesting and JSON checks in that order, then passes it to the registered handler or,
 * on the event wait path, to EventHub::wait. EventHub::emit queues an event in each listening
 * page's mailbox and answers a parked wait with what is queued. Resources and mailboxes each have
 * their own mutex, but the operation map has none, so operations must not be added while another
 * thread handles a request.
 */
#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include "config/operation_table.hpp"

namespace orvanta::shell {

extern const char* const bridge_page_js;  // bridge_page.js, embedded at build time

namespace {

using config::OperationKey;

// The text names the operation but not the check that failed, so a missing origin and a missing
// grant read alike to the page.
BridgeError refused(const OperationKey& key) { return {BridgeError::Kind::Refused, key.text() + " is not allowed"}; }

// A reply that ignores every call after the first, so a handler that answers
// twice (or a wait replaced while it is being answered) cannot finish a
// request twice.
Reply once(Reply reply) {
    // Shared, because a Reply is a std::function and may be copied: every copy must see the same
    // flag. The exchange returns the old value, so of two threads answering at once exactly one
    // gets false and replies.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [reply = std::move(reply), answered](BridgeResult result) {
        if (!answered->exchange(true)) reply(std::move(result));
    };
}

// Accepts 1 to 64 letters, digits or hyphens. The cast matters: passing a negative char to isalnum
// is undefined.
bool valid_page_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

OperationKey key_of(const config::PageOperation& entry) {
    return OperationKey{std::string(entry.facility), std::string(entry.operation)};
}

}  // namespace

std::string_view kind_name(BridgeError::Kind kind) {
    switch (kind) {
    case BridgeError::Kind::Refused: return "refused";
    case BridgeError::Kind::Declined: return "declined";
    case BridgeError::Kind::Unsupported: return "unsupported";
    case BridgeError::Kind::Unavailable: return "unavailable";
    case BridgeError::Kind::Invalid: return "invalid";
    case BridgeError::Kind::Failed: return "failed";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is not named here.
    return "failed";
}

BridgeError invalid_argument(const OperationKey& key, std::string_view what) {
    return {BridgeError::Kind::Invalid, key.text() + ": " + std::string(what)};
}

BridgeError unsupported_here(const OperationKey& key) {
    return {BridgeError::Kind::Unsupported, key.text() + " is unsupported on this platform"};
}

BridgeError failed(std::string message) { return {BridgeError::Kind::Failed, std::move(message)}; }

// --- resources ---------------------------------------------------------------

std::uint32_t ResourceTable::add(const std::string& web_view_label, std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    // One counter serves all web views, so an id belongs to at most one of them. Ids start at 1.
    const auto id = next_id_++;
    by_web_view_[web_view_label][id] = std::move(resource);
    return id;
}

// A resource held by another web view is not found, even under its correct id. The returned
// pointer shares ownership, so the object outlives a close that happens while the caller still
// uses it.
std::shared_ptr<Resource> ResourceTable::find(const std::string& web_view_label, std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto view = by_web_view_.find(web_view_label);
    if (view == by_web_view_.end()) return nullptr;
    auto found = view->second.find(id);
    return found == view->second.end() ? nullptr : found->second;
}

std::optional<std::uint32_t> ResourceTable::id_of(const std::string& web_view_label, const Resource* resource) const {
    std::lock_guard lock(mutex_);
    auto view = by_web_view_.find(web_view_label);
    if (view == by_web_view_.end()) return std::nullopt;
    // Compares addresses, not contents. A resource added twice is reported under its lower id,
    // since the map is walked in ascending order.
    for (const auto& [id, held] : view->second)
        if (held.get() == resource) return id;
    return std::nullopt;
}

// False means this web view holds no such id, which includes an id already closed.
bool ResourceTable::close(const std::string& web_view_label, std::uint32_t id) {
    std::shared_ptr<Resource> released;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto view = by_web_view_.find(web_view_label);
    if (view == by_web_view_.end()) return false;
    auto found = view->second.find(id);
    if (found == view->second.end()) return false;
    released = std::move(found->second);
    view->second.erase(found);
    return true;
}

void ResourceTable::close_all(const std::string& web_view_label) {
    // Declared before the lock so that it is destroyed after the lock is released. A resource's
    // destructor can then call back into this table without deadlocking on the mutex.
    std::map<std::uint32_t, std::shared_ptr<Resource>> released;
    std::lock_guard lock(mutex_);
    auto view = by_web_view_.find(web_view_label);
    if (view == by_web_view_.end()) return;
    released = std::move(view->second);
    by_web_view_.erase(view);
}

// --- events ------------------------------------------------------------------

bool EventHub::valid_event_name(std::string_view name) {
    return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_' || c == '.';
    });
}

std::uint64_t EventHub::listen(const Caller& caller, const std::string& event) {
    std::lock_guard lock(mutex_);
    // The first listen of a page creates its mailbox; until then a wait from that page is answered
    // with an error.
    Page& page = pages_[{caller.web_view_label, caller.page_id}];
    page.where = {caller.window_label, caller.web_view_label, caller.page_id};
    const auto id = next_id_++;
    page.listeners[id] = event;
    return id;
}

// The id must belong to the calling page and be registered for this very event, otherwise nothing
// is removed. The mailbox stays after its last listener is gone, so a later wait is still parked
// rather than refused.
bool EventHub::unlisten(const Caller& caller, const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto page = pages_.find({caller.web_view_label, caller.page_id});
    if (page == pages_.end()) return false;
    auto found = page->second.listeners.find(id);
    if (found == page->second.listeners.end() || found->second != event) return false;
    page->second.listeners.erase(found);
    return true;
}

void EventHub::emit(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
    std::vector<std::pair<Reply, Json>> answers;  // replies run outside the lock
    // What one delivery weighs, as the page will receive it.
    const std::size_t size = event.size() + payload.dump().size();
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, page] : pages_) {
            // A target matches either label, so a window and a web view that share a name are both
            // reached.
            if (target && page.where.window_label != *target && page.where.web_view_label != *target) continue;
            // A page with two listeners for the event gets two deliveries, told apart by their
            // ids.
            for (const auto& [id, name] : page.listeners) {
                if (name != event) continue;
                // A page that stopped collecting loses its oldest deliveries,
                // not the application its memory: by count, and by size, as a
                // few large payloads weigh more than thousands of small ones.
                while (!page.pending.empty() &&
                       (page.pending.size() >= max_pending || page.pending_bytes + size > max_pending_bytes)) {
                    // Keeps pending_bytes equal to the sum of the queued sizes. With 4096
                    // deliveries queued, one is dropped and the new one becomes the 4096th. The
                    // loop also ends on an empty queue, so the newest delivery is queued whatever
                    // its size.
                    page.pending_bytes -= page.pending.front().size;
                    page.pending.erase(page.pending.begin());
                }
                page.pending.push_back({Json{{"id", id}, {"event", event}, {"payload", payload}}, size});
                // Event "a/b" with payload {"x":1} counts 3 + 7 = 10 bytes; the id and the
                // surrounding object are not counted.
                page.pending_bytes += size;
            }
            // Done after the listener loop, so one answer carries all of this page's deliveries
            // for the event. A page therefore never keeps both a parked wait and queued deliveries
            // once the lock is released.
            if (page.waiting && !page.pending.empty()) {
                answers.emplace_back(std::move(page.waiting), page.take_pending());
                // A moved-from std::function is left in an unspecified state; without this reset
                // the next emit could take it for a parked wait.
                page.waiting = nullptr;
            }
        }
    }
    // A reply may lead straight back into the hub, for example to a new wait, and the mutex is not
    // recursive.
    for (auto& [reply, deliveries] : answers) reply(std::move(deliveries));
}

// The caller must hold the hub's mutex. The values are moved out, so the list has to be cleared
// and its byte count reset in the same step.
Json EventHub::Page::take_pending() {
    Json deliveries = Json::array();
    for (Delivery& delivery : pending) deliveries.push_back(std::move(delivery.value));
    pending.clear();
    pending_bytes = 0;
    return deliveries;
}

// Ends in one of three ways: an error for a page without a mailbox, the queued deliveries at once,
// or the reply parked until emit, a newer wait or forget_web_view answers it.
void EventHub::wait(const Caller& caller, Reply reply) {
    Reply replaced;
    Json deliveries;
    {
        std::lock_guard lock(mutex_);
        auto page = pages_.find({caller.web_view_label, caller.page_id});
        if (page == pages_.end()) {
            deliveries = nullptr;  // answered below as an error: nothing to wait for
        } else if (!page->second.pending.empty()) {
            deliveries = page->second.take_pending();
        } else {
            // At most one wait is parked per page. The older one is taken out here and answered
            // after the lock is released, so its request does not hang.
            replaced = std::move(page->second.waiting);
            page->second.waiting = std::move(reply);
        }
    }
    if (replaced) replaced(Json::array());
    if (!reply) return;  // parked
    if (deliveries.is_null())
        reply(BridgeError{BridgeError::Kind::Invalid, "event.listen: this page has no listeners"});
    else reply(std::move(deliveries));
}

void EventHub::forget_web_view(const std::string& web_view_label) {
    std::vector<Reply> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto page = pages_.begin(); page != pages_.end();) {
            // The first half of the key is the web view label, so this removes the mailboxes of
            // every page id the web view has used.
            if (page->first.first == web_view_label) {
                if (page->second.waiting) ended.push_back(std::move(page->second.waiting));
                page = pages_.erase(page);
            } else {
                ++page;
            }
        }
    }
    // An empty array finishes the parked requests without delivering an event.
    for (auto& reply : ended) reply(Json::array());
}

// --- routing -----------------------------------------------------------------

namespace {

// Whether arrays and objects in the JSON text `text` nest more than `limit`
// deep (brackets inside strings do not count). Malformed text is left to
// the parser.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    // One pass without recursion, so the check itself cannot exhaust the stack. With a limit of 2,
    // "[[1]]" reaches depth 2 and passes, while the third bracket of "[[[" makes depth 3 and
    // returns true.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and the brackets
            // after it are not counted.
            if (c == '\\') ++at;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 condition above keeps stray closing brackets from wrapping the
            // unsigned counter round to a huge value.
            --depth;
        }
    }
    return false;
}

}  // namespace

// The grant table is kept by reference and must outlive the bridge.
Bridge::Bridge(const config::GrantTable& grants, std::function<bool(std::string, std::string)> command_handler)
    : grants_(grants), command_handler_(std::move(command_handler)) {}

// Providing the same operation again replaces its handler. An empty handler still counts as
// provided, so such a call is refused instead of going to the application's own handler.
void Bridge::provide(std::string facility, std::string operation, OperationHandler handler) {
    operations_[OperationKey{std::move(facility), std::move(operation)}] = std::move(handler);
}

void Bridge::handle(BridgeRequest request, Reply reply) {
    // From here on every path may answer without checking for an earlier answer. The exception
    // handler at the end relies on this, since a handler can reply first and throw afterwards.
    reply = once(std::move(reply));
    const OperationKey key{request.facility, request.operation};
    Caller& caller = request.caller;

    // Decided from the web view's Origin header alone, before any work. A
    // missing or opaque origin gets nothing, not even the application's own handler.
    const auto origin_kind = config::origin_kind(caller.origin);
    if (!origin_kind) {
        reply(refused(key));
        return;
    }

    // Facility "__events" and operation "wait" join to "__events/wait". The path is absent from
    // operations_, so it has to be recognised before the lookup.
    const bool waits_for_events = key.facility + "/" + key.operation == event_wait_path;
    const bool provided = waits_for_events || operations_.contains(key);
    if (!provided) {
        // Not an operation of any facility: the application's own handler
        // decides, and Orvanta's declines everything.
        if (command_handler_ &&
            command_handler_(key.text(), request.read_body ? request.read_body(max_body_bytes) : "")) {
            reply(Json(nullptr));
        } else {
            reply(BridgeError{BridgeError::Kind::Declined, "no operation named " + key.text()});
        }
        return;
    }

    // Only a page that may listen has a mailbox to wait on.
    const OperationKey checked = waits_for_events ? OperationKey{"event", "listen"} : key;
    // For a wait the grant looked up is that of event.listen, but a refusal still names the path
    // the page called.
    if (!config::is_operation_allowed(grants_, checked, caller.window_label, caller.web_view_label, *origin_kind)) {
        reply(refused(key));
        return;
    }

    const std::string text = request.read_body ? request.read_body(max_body_bytes) : std::string();
    // The reader returns up to one byte more than the limit, so 1048577 bytes mean the body was
    // too long, while exactly 1048576 are accepted.
    if (text.size() > max_body_bytes) {
        reply(invalid_argument(key, "the request is too large"));
        return;
    }
    // Checked before parsing: a value nested many thousand deep is parsed
    // fine, but copying, printing or destroying it recurses once per level
    // and overflows the UI thread's stack.
    if (nests_deeper_than(text, max_nesting)) {
        reply(invalid_argument(key, "the request nests deeper than " + std::to_string(max_nesting) + " levels"));
        return;
    }
    // The false argument makes malformed text yield a discarded value instead of an exception,
    // which nothing at this point would catch.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply(invalid_argument(key, "the request is not a JSON object"));
        return;
    }
    // A missing "page" becomes null and fails the string test below. The caller's page id is
    // filled in only after the check, because it selects the event mailbox.
    const Json page = body.value("page", Json());
    if (!page.is_string() || !valid_page_id(page.get_ref<const std::string&>())) {
        reply(invalid_argument(key, "the request names no page"));
        return;
    }
    caller.page_id = page.get<std::string>();
    // Missing arguments count as an empty object, so handlers can rely on args being an object.
    Json args = body.value("args", Json::object());
    if (!args.is_object()) {
        reply(invalid_argument(key, "the arguments are not an object"));
        return;
    }

    if (waits_for_events) {
        events_.wait(caller, std::move(reply));
        return;
    }
    const auto& handler = operations_.at(key);
    if (!handler) {  // offered but never granted; the table above cannot reach here
        reply(refused(key));
        return;
    }
    // Covers only what the handler throws before it returns; work it finishes later must report
    // its own failure through the reply.
    try {
        handler(Call{key, std::move(args), std::move(caller)}, reply);
    } catch (const std::exception& e) {
        reply(failed(key.text() + ": " + e.what()));
    }
}

Json Bridge::interface_description() const {
    Json facilities = Json::object();
    // The first push_back turns the null entry into an array, giving for example
    // {"app":["identifier","name"]}. Operations without a handler are listed too, so the page can
    // call them and be told they are refused.
    for (const auto& [key, handler] : operations_) facilities[key.facility].push_back(key.operation);
    return facilities;
}

std::string Bridge::page_script() const {
    std::string script = bridge_page_js;
    const std::string marker = "__ORVANTA_FACILITIES__";
    if (auto at = script.find(marker); at != std::string::npos)
        script.replace(at, marker.size(), interface_description().dump());
    return script;
}

// --- the table of operations --------------------------------------------------

void provide_never_granted_operations(Bridge& bridge) {
    // The empty handler is what operation_table_mismatches expects of these entries.
    for (const auto& entry : config::page_operations())
        if (entry.offer == config::Offer::NeverGranted)
            bridge.provide(std::string(entry.facility), std::string(entry.operation), nullptr);
}

// Compares in both directions: first each table entry against the bridge, then each provided
// operation against the names collected on the way.
std::vector<std::string> operation_table_mismatches(const Bridge& bridge) {
    std::vector<std::string> mismatches;
    std::set<OperationKey> listed;
    for (const auto& entry : config::page_operations()) {
        const OperationKey key = key_of(entry);
        listed.insert(key);
        auto provided = bridge.operations().find(key);
        // Never-granted entries also count as the core's, since provide_never_granted_operations
        // registers them.
        const char* provider = entry.offer == config::Offer::Backend ? "the backend" : "the core";
        if (provided == bridge.operations().end())
            mismatches.push_back(key.text() + ": " + provider + " provides no handler");
        else if (entry.offer == config::Offer::NeverGranted && provided->second)
            mismatches.push_back(key.text() + ": never granted, yet it has a handler");
        else if (entry.offer != config::Offer::NeverGranted && !provided->second)
            mismatches.push_back(key.text() + ": granted, yet its handler is empty");
    }
    for (const auto& [key, handler] : bridge.operations())
        if (!listed.contains(key)) mismatches.push_back(key.text() + ": provided, but not in the operation table");
    return mismatches;
}

}  // namespace orvanta::shell
