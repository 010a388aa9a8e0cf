// The core's share of the page bridge, registered as at start-up, against the
// table of operations: with the backend's declared share it is the whole page
// interface, and the page script publishes exactly that.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/path_text.hpp"
#include "config/grant_table.hpp"
#include "config/operation_table.hpp"
#include "platform/headless/runtime_headless.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

using orvanta::config::Offer;
using orvanta::shell::Bridge;
using orvanta::shell::Json;

// Keys as "facility.operation", so that a failure names them.
std::set<std::string> table_keys(std::set<Offer> offers) {
    std::set<std::string> keys;
    // An entry's offer decides whose share it is, so passing several offers gives the union: the
    // same helper yields the core's part and the whole table.
    for (const auto& entry : orvanta::config::page_operations())
        if (offers.contains(entry.offer)) keys.insert(entry.text());
    return keys;
}

TEST(BridgeAssemblyTest, TheCoreAndTheBackendsDeclaredShareAreTheWholeTable) {
    const auto grants = orvanta::config::resolve_default_permissions();
    Bridge bridge{grants, nullptr};
    orvanta::shell::provide_core_operations(
        bridge, orvanta::shell::AppHandle(std::make_shared<orvanta::shell::headless::HeadlessRuntime>()), nullptr);

    std::set<std::string> by_core;
    for (const auto& [key, handler] : bridge.operations()) by_core.insert(key.text());
    EXPECT_EQ(by_core, table_keys({Offer::Core, Offer::NeverGranted}));

    // Handlers that do nothing are enough here, since only the registered keys are compared and no
    // call is made.
    for (const auto& entry : orvanta::config::page_operations())
        if (entry.offer == Offer::Backend)
            bridge.provide(std::string(entry.facility), std::string(entry.operation),
                           [](const orvanta::shell::Call&, orvanta::shell::Reply) {});
    EXPECT_EQ(orvanta::shell::operation_table_mismatches(bridge), std::vector<std::string>{});

    // What the page script publishes.
    const std::string script = bridge.page_script();
    const std::string marker = "const facilities = ";
    const auto start = script.find(marker);
    ASSERT_NE(start, std::string::npos);
    // The list is the text between the marker and the first ";\n" after it. The marker has 19
    // characters, so with start at 100 and end at 150 the JSON is the 31 characters from 119.
    const auto end = script.find(";\n", start);
    const Json facilities = Json::parse(script.substr(start + marker.size(), end - start - marker.size()));
    std::set<std::string> published;
    for (const auto& [facility, operations] : facilities.items())
        for (const auto& operation : operations) published.insert(facility + "." + operation.get<std::string>());
    EXPECT_EQ(published, table_keys({Offer::Core, Offer::Backend, Offer::NeverGranted}));
}

// Calls one of the core's operations as the packaged page in window main.
orvanta::shell::BridgeResult call_core(const std::string& facility, const std::string& operation, const Json& args) {
    // Made on the first call and shared by later ones, so the core's operations are registered
    // once however many cases a test runs.
    static const auto grants = orvanta::config::resolve_default_permissions();
    static const orvanta::shell::AppHandle app(std::make_shared<orvanta::shell::headless::HeadlessRuntime>());
    static Bridge& bridge = []() -> Bridge& {
        static Bridge made{grants, nullptr};
        orvanta::shell::provide_core_operations(made, app, nullptr);
        return made;
    }();
    const std::string body = Json{{"page", "p1"}, {"args", args}}.dump();
    std::optional<orvanta::shell::BridgeResult> answer;
    // The reader hands over up to one byte more than the limit, which lets a body that is too long
    // be told from one that just fits: with a limit of 10, a longer body shows up as 11 bytes.
    bridge.handle({facility,
                   operation,
                   {"main", "main", "orvanta://localhost", ""},
                   [body](std::size_t limit) { return body.substr(0, limit + 1); }},
                  [&answer](orvanta::shell::BridgeResult result) { answer.emplace(std::move(result)); });
    // The callback writes to a local, so the operation has to answer before handle returns.
    // Throwing names the silent operation, where reading the empty optional would be undefined.
    if (!answer) throw std::logic_error(facility + "." + operation + " gave no answer");
    return std::move(*answer);
}

void set_home(const std::string& utf8) {
#ifdef _WIN32
    // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough for the
    // conversion, whose result then cuts it down: the 5 bytes of "J\xC3\xB6rg" become 4 units.
    std::wstring wide(utf8.size(), L'\0');
    wide.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), wide.size())));
    // The wide call keeps characters that the process's narrow code page may not have.
    _wputenv_s(L"HOME", wide.c_str());
#else
    setenv("HOME", utf8.c_str(), 1);
#endif
}

TEST(BridgeAssemblyTest, PathOperationsKeepEveryCharacterAndTheSystemsForms) {
    const bool windows = orvanta::shell::native_path_style() == orvanta::shell::PathStyle::Windows;
    struct Case {
        const char* operation;
        Json args;
        Json expected;
    };
    // The two bytes \xC3\xB6 are one UTF-8 letter, there to show that no step loses or splits it.
    // In the second list, normalize drops ".", lets ".." cancel "a" and removes the last slash;
    // resolve starts again at the absolute "/J\xC3\xB6rg", while join simply appends "/a".
    const std::vector<Case> cases =
        windows ? std::vector<Case>{
                      {"normalize", {{"path", "C:\\Users\\J\xC3\xB6rg\\Documents\\..\\x"}}, "C:\\Users\\J\xC3\xB6rg\\x"},
                      {"normalize", {{"path", "\\\\.\\CON"}}, "\\\\.\\CON"},
                      {"isAbsolute", {{"path", "\\\\server\\share\\x"}}, true},
                      {"resolve", {{"paths", {"\\\\server\\share"}}}, "\\\\server\\share"},
                      {"join", {{"paths", {"C:\\J\xC3\xB6rg", "a/b"}}}, "C:\\J\xC3\xB6rg\\a\\b"},
                      {"dirname", {{"path", "C:\\J\xC3\xB6rg\\x"}}, "C:\\J\xC3\xB6rg"},
                      {"basename", {{"path", "C:\\x\\J\xC3\xB6rg.txt"}}, "J\xC3\xB6rg.txt"},
                  }
                : std::vector<Case>{
                      {"normalize", {{"path", "/home/J\xC3\xB6rg/./a/../x/"}}, "/home/J\xC3\xB6rg/x"},
                      {"isAbsolute", {{"path", "/home/J\xC3\xB6rg"}}, true},
                      {"resolve", {{"paths", {"a", "/J\xC3\xB6rg", "b/.."}}}, "/J\xC3\xB6rg"},
                      {"join", {{"paths", {"/J\xC3\xB6rg", "/a"}}}, "/J\xC3\xB6rg/a"},
                      {"dirname", {{"path", "/J\xC3\xB6rg/x"}}, "/J\xC3\xB6rg"},
                      {"basename", {{"path", "/x/J\xC3\xB6rg.txt"}}, "J\xC3\xB6rg.txt"},
                  };
    for (const Case& c : cases) {
        const auto answer = call_core("path", c.operation, c.args);
        ASSERT_TRUE(answer) << c.operation << " " << c.args.dump();
        EXPECT_EQ(*answer, c.expected) << c.operation << " " << c.args.dump();
    }

    const char* saved = std::getenv("HOME");
    // Copied at once, because changing the environment may invalidate the pointer that getenv
    // returned.
    const std::string saved_home = saved ? saved : "";
    const std::string home = windows ? "C:\\Users\\J\xC3\xB6rg" : "/home/J\xC3\xB6rg";
    set_home(home);
    const auto log_folder = call_core("path", "resolveDirectory", {{"directory", "appLog"}});
    // Put back before the assertion, which leaves the test when it fails and would otherwise leave
    // the changed HOME to later tests.
    set_home(saved_home);
    ASSERT_TRUE(log_folder);
    EXPECT_EQ(*log_folder, windows ? home + "\\Library\\Logs\\Orvanta" : home + "/Library/Logs/Orvanta");
}

TEST(BridgeAssemblyTest, PathOperationsOfManyPartsAreAnsweredInTimeInProportion) {
    // Hundreds of thousands of parts, as much as a request may carry: the
    // work grows with their length only (the suite's time limit would catch
    // work growing with its square, which kept the UI thread for minutes).
    std::string long_path;
    Json parts = Json::array();
    // The parts repeat as p, p, "..", so each group of three leaves one p. The path text and the
    // list carry the same parts, which is why both results can be compared at the end.
    for (int i = 0; i < 200000; ++i) {
        long_path += i % 3 == 2 ? "../" : "p/";
        parts.push_back(i % 3 == 2 ? ".." : "p");
    }
    const auto normal = call_core("path", "normalize", {{"path", long_path}});
    ASSERT_TRUE(normal);
    // 200000 parts are 66666 full groups, leaving one p each, and two more p at the end: 66668 in
    // all. Each takes two characters with its separator, less the last separator, which
    // normalizing drops.
    EXPECT_EQ((*normal).get<std::string>().size(), 66668u * 2 - 1);
    const auto joined = call_core("path", "join", {{"paths", parts}});
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, *normal);
}

}  // namespace
