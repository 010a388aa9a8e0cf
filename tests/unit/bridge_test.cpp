/*
 * Drives the bridge and the event hub directly, with plain values for requests and pages. An
 * answer lands in an optional, so an empty one means that nothing has been answered yet. The
 * bridge tests use a fixture that records how far a request got: to the body, to the operation's
 * handler or to the application's command handler. With it they pin down that the caller and the
 * grant are judged before the body is read. The hub tests listen, emit and then collect with wait,
 * which answers at once if deliveries are pending and otherwise stays parked until an emit or a
 * navigation ends it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/grant_table.hpp"

namespace {

using orvanta::shell::Bridge;
using orvanta::shell::BridgeError;
using orvanta::shell::BridgeRequest;
using orvanta::shell::BridgeResult;
using orvanta::shell::Call;
using orvanta::shell::Caller;
using orvanta::shell::EventHub;
using orvanta::shell::Json;
using orvanta::shell::Reply;

// Resolved once and kept for the whole run, so the table outlives each fixture's bridge.
const orvanta::config::GrantTable& grants() {
    static const auto table = orvanta::config::resolve_default_permissions();
    return table;
}

// The last field, the page id, is empty because the bridge fills it in from the request body.
Caller packaged_page_in_main() { return {"main", "main", "orvanta://localhost", ""}; }

// A bridge with one working operation and one offered but never granted,
// recording what reached the handler, the application's command handler and
// the request body.
struct Fixture {
    std::vector<Call> calls;
    std::vector<std::string> commands;
    int body_reads = 0;
    // Declared last because its callbacks write to the members above: it is built after them and
    // destroyed before them. Returning false says that the application does not know the command
    // either, which the page sees as Declined.
    Bridge bridge{grants(), [this](std::string name, std::string) {
                      commands.push_back(name);
                      return false;
                  }};

    // The handler keeps this pointer, so a fixture has to stay where it was made and must not be
    // copied or moved.
    Fixture() {
        bridge.provide("window", "innerSize", [this](const Call& call, Reply reply) {
            calls.push_back(call);
            reply(Json{{"width", 1280}, {"height", 800}});
        });
        // No handler is needed: the default permissions do not grant this operation, so a call is
        // refused before one would run. It still counts as offered and is listed for the page.
        bridge.provide("window", "show", nullptr);
    }

    std::optional<BridgeResult> send(std::string facility, std::string operation, Caller caller,
                                     std::string body = R"({"page":"p1","args":{}})") {
        std::optional<BridgeResult> answer;
        BridgeRequest request{std::move(facility), std::move(operation), std::move(caller),
                              [this, body](std::size_t limit) {
                                  ++body_reads;
                                  return body.substr(0, limit + 1);
                              }};
        // The callback refers to a local, so send suits only operations that answer before handle
        // returns.
        bridge.handle(std::move(request), [&answer](BridgeResult result) { answer.emplace(std::move(result)); });
        return answer;
    }
};

TEST(BridgeTest, PackagedPageInMainReachesTheOperation) {
    Fixture f;
    auto answer = f.send("window", "innerSize", packaged_page_in_main(), R"({"page":"abc-1","args":{"label":"main"}})");
    // Two questions in one: the optional says whether an answer came, the result inside it whether
    // the call succeeded.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, (Json{{"width", 1280}, {"height", 800}}));
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].args, (Json{{"label", "main"}}));
    // The id from the body ends up in the caller, while the handler's arguments hold only what was
    // under "args".
    EXPECT_EQ(f.calls[0].caller.page_id, "abc-1");
}

TEST(BridgeTest, RefusedBeforeAnyWork) {
    struct Case {
        const char* what;
        Caller caller;
        const char* operation;
    };
    // An empty origin stands for a request without the header; the text "null" is what a browser
    // sends for an opaque origin. Neither may pass for the packaged page.
    Caller no_origin = packaged_page_in_main();
    no_origin.origin = "";
    Caller opaque = packaged_page_in_main();
    opaque.origin = "null";
    const Case cases[] = {
        {"gateway", {"main", "main", "http://127.0.0.1:4890", ""}, "innerSize"},
        {"no Origin header", no_origin, "innerSize"},
        {"sandboxed frame", opaque, "innerSize"},
        {"another window", {"other", "other", "orvanta://localhost", ""}, "innerSize"},
        {"never granted", packaged_page_in_main(), "show"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that the counts checked below start from zero.
        Fixture f;
        auto answer = f.send("window", c.operation, c.caller);
        ASSERT_TRUE(answer) << c.what;
        ASSERT_FALSE(*answer) << c.what;
        EXPECT_EQ(answer->error().kind, BridgeError::Kind::Refused) << c.what;
        // The wording is the same whichever check failed, so a page learns nothing about the
        // reason.
        EXPECT_EQ(answer->error().message, std::string("window.") + c.operation + " is not allowed") << c.what;
        EXPECT_TRUE(f.calls.empty()) << c.what;
        // Facility, operation and caller are enough to refuse, so a page that is not allowed
        // cannot make the bridge read or parse anything.
        EXPECT_EQ(f.body_reads, 0) << c.what << ": the body was read for a refused call";
        EXPECT_TRUE(f.commands.empty()) << c.what;
    }
}

TEST(BridgeTest, UnknownOperationsGoToTheApplicationsHandlerAndAreDeclined) {
    Fixture f;
    auto answer = f.send("nonsense", "doThings", packaged_page_in_main());
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind, BridgeError::Kind::Declined);
    EXPECT_EQ(f.commands, std::vector<std::string>{"nonsense.doThings"});
    // Even a missing or opaque origin never gets that far.
    Caller opaque = packaged_page_in_main();
    opaque.origin = "null";
    answer = f.send("nonsense", "doThings", opaque);
    EXPECT_EQ(answer->error().kind, BridgeError::Kind::Refused);
    // Still the one command from the first call: the refusal came before the application was
    // asked.
    EXPECT_EQ(f.commands.size(), 1u);
}

TEST(BridgeTest, MalformedRequestsFromAllowedPages) {
    // The filler alone is as long as the limit, so the JSON around it takes the body over.
    const std::string too_large = R"({"page":"p","args":{"x":")" + std::string(Bridge::max_body_bytes, 'a') + "\"}}";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"not an object", "[1,2]"},
        {"no page", R"({"args":{}})"},
        {"bad page id", R"({"page":"../x","args":{}})"},
        {"arguments not an object", R"({"page":"p","args":[1]})"},
        {"too large", too_large},
        // Deep enough to overflow a stack if copied level by level.
        {"nested too deep", R"({"page":"p","args":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"},
    };
    for (const auto& [what, body] : cases) {
        Fixture f;
        auto answer = f.send("window", "innerSize", packaged_page_in_main(), body);
        ASSERT_TRUE(answer && !*answer) << what;
        // Invalid and not Refused: these callers passed the permission checks, and only the body
        // was at fault.
        EXPECT_EQ(answer->error().kind, BridgeError::Kind::Invalid) << what;
        EXPECT_TRUE(f.calls.empty()) << what;
    }
}

TEST(BridgeTest, AHandlerAnswersOnceAndItsExceptionsBecomeFailures) {
    Fixture f;
    int answers = 0;
    // Both names used here have to be ones the default permissions grant, or the calls would be
    // refused before reaching these handlers.
    f.bridge.provide("window", "title", [](const Call&, Reply reply) {
        reply(Json("first"));
        // Has to be dropped: the caller's callback must run once, with the first answer.
        reply(Json("second"));
    });
    f.bridge.provide("window", "outerSize", [](const Call&, Reply) { throw std::runtime_error("boom"); });
    // This body has no "args" at all, which is accepted, unlike arguments of the wrong type.
    BridgeRequest twice{"window", "title", packaged_page_in_main(), [](std::size_t) { return R"({"page":"p"})"; }};
    std::optional<BridgeResult> first;
    f.bridge.handle(std::move(twice), [&](BridgeResult result) {
        ++answers;
        first.emplace(std::move(result));
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(**first, Json("first"));
    auto thrown = f.send("window", "outerSize", packaged_page_in_main());
    EXPECT_EQ(thrown->error().kind, BridgeError::Kind::Failed);
    EXPECT_NE(thrown->error().message.find("boom"), std::string::npos);
}

TEST(BridgeTest, PageScriptListsEveryOfferedOperation) {
    Fixture f;
    const Json facilities = f.bridge.interface_description();
    // Two strings in braces make a JSON array here, not an object. "show" is in it although it is
    // never granted: the list tells what is offered, and permission is decided at each call.
    EXPECT_EQ(facilities["window"], (Json{"innerSize", "show"}));
    const std::string script = f.bridge.page_script();
    // The placeholder must be gone, replaced by the list as compact JSON.
    EXPECT_EQ(script.find("__ORVANTA_FACILITIES__"), std::string::npos);
    EXPECT_NE(script.find(R"({"window":["innerSize","show"]})"), std::string::npos);
}

// --- events ----------------------------------------------------------------

Caller page(const std::string& id, const std::string& window = "main") {
    // Window and web view share one label here. The id is given directly, as no request body
    // supplies it.
    return {window, window, "orvanta://localhost", id};
}

std::optional<BridgeResult> wait_now(EventHub& hub, const Caller& caller) {
    std::optional<BridgeResult> answer;
    // Only for waits that are answered at once. A parked one would keep a reference to this local
    // after the function has returned.
    hub.wait(caller, [&](BridgeResult result) { answer.emplace(std::move(result)); });
    return answer;
}

TEST(EventHubTest, DeliversToListenersOfTheEventOnly) {
    EventHub hub;
    const auto ping = hub.listen(page("a"), "ping");
    hub.listen(page("a"), "other");
    const auto ping_b = hub.listen(page("b", "side"), "ping");
    hub.emit("ping", Json{{"n", 1}});

    auto a = wait_now(hub, page("a"));
    ASSERT_TRUE(a && *a);
    // One delivery only, carrying the id that listen returned: the page's listener for "other"
    // adds nothing.
    EXPECT_EQ(**a, (Json::array({{{"id", ping}, {"event", "ping"}, {"payload", {{"n", 1}}}}})));
    auto b = wait_now(hub, page("b", "side"));
    EXPECT_EQ((**b)[0]["id"], ping_b);

    // Targeted: only pages in the window or web view of that label.
    hub.emit("ping", Json(2), std::string("side"));
    std::optional<BridgeResult> parked;
    // The earlier wait emptied this page's queue, and the event for "side" is not added to it, so
    // this wait parks.
    hub.wait(page("a"), [&](BridgeResult result) { parked.emplace(std::move(result)); });
    EXPECT_FALSE(parked) << "page a got an event aimed at \"side\"";
    EXPECT_EQ((**wait_now(hub, page("b", "side")))[0]["payload"], 2);

    // A parked wait is answered by the next emit.
    hub.emit("ping", Json(3));
    ASSERT_TRUE(parked && *parked);
    EXPECT_EQ((**parked)[0]["payload"], 3);
}

TEST(EventHubTest, UnlistenNavigationAndUnknownPages) {
    EventHub hub;
    const auto id = hub.listen(page("a"), "ping");
    // The event name has to match as well as the id. A mismatch removes nothing, as the successful
    // call after it shows.
    EXPECT_FALSE(hub.unlisten(page("a"), "pong", id));
    EXPECT_TRUE(hub.unlisten(page("a"), "ping", id));
    hub.emit("ping", Json(1));
    std::optional<BridgeResult> parked;
    // Without listeners the page is still known to the hub, so its wait parks and is not turned
    // down.
    hub.wait(page("a"), [&](BridgeResult result) { parked.emplace(std::move(result)); });
    EXPECT_FALSE(parked);

    // The web view loads another document: the wait ends empty, the page is gone.
    hub.forget_web_view("main");
    ASSERT_TRUE(parked && *parked);
    // A parked wait ends as a success with no deliveries; only a later wait from the forgotten
    // page gets an error.
    EXPECT_EQ(**parked, Json::array());
    auto gone = wait_now(hub, page("a"));
    ASSERT_TRUE(gone && !*gone);
    hub.emit("ping", Json(1));  // nobody left; nothing to do
}

TEST(EventHubTest, APageThatStopsCollectingKeepsOnlyTheNewestDeliveries) {
    EventHub hub;
    hub.listen(page("a"), "tick");
    for (int i = 0; i < 5000; ++i) hub.emit("tick", Json(i));
    auto got = wait_now(hub, page("a"));
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((**got).size(), 4096u);
    EXPECT_EQ((**got).back()["payload"], 4999);
    // Of the 5000 deliveries, numbered from 0, the oldest 904 were dropped to keep 4096, so the
    // first one left is number 904.
    EXPECT_EQ((**got).front()["payload"], 5000 - 4096);
}

TEST(EventHubTest, APageThatStopsCollectingKeepsOnlyAsMuchAsTheSizeLimit) {
    EventHub hub;
    hub.listen(page("a"), "big");
    const std::string payload(900 * 1000, 'p');
    for (int i = 0; i < 100; ++i) hub.emit("big", Json{{"n", i}, {"text", payload}});
    auto got = wait_now(hub, page("a"));
    ASSERT_TRUE(got && *got);
    // Payload text alone must stay within the limit. The lower bound allows one payload fewer than
    // would fit, for what surrounds the text: if 10 payloads filled a limit exactly, 9 would still
    // be right. Without it, a hub that dropped too much would pass.
    EXPECT_LE((**got).size() * payload.size(), EventHub::max_pending_bytes);
    EXPECT_GE((**got).size(), EventHub::max_pending_bytes / payload.size() - 1);
    EXPECT_EQ((**got).back()["payload"]["n"], 99);
}

TEST(EventHubTest, EventNames) {
    for (const char* good : {"ping", "orvanta://menu", "a-b_c.d/e:f"})
        EXPECT_TRUE(EventHub::valid_event_name(good)) << good;
    for (const char* bad : {"", "with space", "quote\"", "ü"}) EXPECT_FALSE(EventHub::valid_event_name(bad)) << bad;
    // Fails on length alone, as the letter itself is accepted in the names above.
    EXPECT_FALSE(EventHub::valid_event_name(std::string(257, 'a')));
}

}  // namespace
