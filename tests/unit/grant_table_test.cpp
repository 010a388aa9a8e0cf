/*
 * Checks which operations the built-in grant table allows, and the rules by which a call is
 * matched against it. A call is described by its operation key, window label, web view label and
 * origin kind; without a fitting grant it is refused. The first two tests read the real table,
 * shared and read-only, while the pattern tests use a small table of their own or call the matcher
 * directly. Granting or removing an operation means updating the counts here as well as the table.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "config/app_settings.hpp"
#include "config/grant_table.hpp"

namespace {

using orvanta::config::GrantTable;
using orvanta::config::is_operation_allowed;
using orvanta::config::label_matches;
using orvanta::config::OperationKey;
using orvanta::config::OriginKind;

// Built once on first use; only the grants are kept from the settings.
const GrantTable& table() {
    static const GrantTable built = orvanta::config::build_app_settings().grants;
    return built;
}

// Counting per facility shows where a change happened, which the total alone would not: adding one
// "menu" operation and dropping one "tray" operation still makes 98.
TEST(GrantTableTest, NinetyEightOperationsEachGrantedOnlyToLocalPagesInMain) {
    std::map<std::string, int> per_facility;
    for (const auto& [key, grants] : table().grants) {
        ++per_facility[key.facility];
        // Fatal, because the front() below needs an entry. It also means that a second grant for
        // the same operation, however narrow, fails the test.
        ASSERT_EQ(grants.size(), 1u) << key.text();
        const auto& grant = grants.front();
        EXPECT_EQ(grant.origin_kind, OriginKind::Local) << key.text();
        // Without a wildcard this pattern fits just that one label, so "main2" gets nothing.
        EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"}) << key.text();
        EXPECT_TRUE(grant.web_view_patterns.empty()) << key.text();
        EXPECT_FALSE(grant.scope) << key.text();
    }
    EXPECT_EQ(table().grants.size(), 98u);
    const std::map<std::string, int> expected{
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},    {"process", 2},
        {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28},
    };
    // Comparing whole maps also catches a facility that is new or has vanished, not only a changed
    // count.
    EXPECT_EQ(per_facility, expected);
    // Refusal comes only from absence.
    EXPECT_TRUE(table().denied.empty());
    // With no scopes either, a granted operation carries no further limits from the table.
    EXPECT_TRUE(table().operation_scopes.empty());
    EXPECT_TRUE(table().facility_scopes.empty());
}

// Each refused case differs from an allowed one in a single respect where possible: origin, window
// label or key. The "main2" case keeps the web view label "main" to show that this label alone
// opens nothing while the grants list window patterns only.
TEST(GrantTableTest, WhoMayCallWhat) {
    struct Case {
        OperationKey key;
        const char* window;
        const char* web_view;
        OriginKind origin;
        bool allowed;
    };
    const Case cases[] = {
        {{"window", "innerSize"}, "main", "main", OriginKind::Local, true},
        {{"window", "title"}, "main", "main", OriginKind::Local, true},
        {{"event", "listen"}, "main", "main", OriginKind::Local, true},
        {{"updater", "check"}, "main", "main", OriginKind::Local, true},
        {{"process", "exit"}, "main", "main", OriginKind::Local, true},
        // The gateway and every other address: nothing.
        {{"window", "innerSize"}, "main", "main", OriginKind::Remote, false},
        {{"event", "listen"}, "main", "main", OriginKind::Remote, false},
        {{"updater", "check"}, "main", "main", OriginKind::Remote, false},
        // Another window, even with a packaged page: nothing.
        {{"window", "innerSize"}, "other", "other", OriginKind::Local, false},
        {{"window", "innerSize"}, "main2", "main", OriginKind::Local, false},
        {{"window", "innerSize"}, "", "", OriginKind::Local, false},
        // Never granted, to anyone.
        {{"window", "show"}, "main", "main", OriginKind::Local, false},
        {{"window", "hide"}, "main", "main", OriginKind::Local, false},
        {{"window", "close"}, "main", "main", OriginKind::Local, false},
        {{"window", "setTitle"}, "main", "main", OriginKind::Local, false},
        {{"dialog", "message"}, "main", "main", OriginKind::Local, false},
        {{"dialog", "ask"}, "main", "main", OriginKind::Local, false},
        {{"dialog", "open"}, "main", "main", OriginKind::Local, false},
        {{"shell", "open"}, "main", "main", OriginKind::Local, false},
        {{"shell", "spawn"}, "main", "main", OriginKind::Local, false},
        {{"webview", "setZoom"}, "main", "main", OriginKind::Local, false},
        // Keys compare exactly.
        {{"Window", "innerSize"}, "main", "main", OriginKind::Local, false},
        {{"window", "innersize"}, "main", "main", OriginKind::Local, false},
    };
    for (const auto& c : cases) {
        // The streamed text identifies the failing row, since all rows share this one line.
        EXPECT_EQ(is_operation_allowed(table(), c.key, c.window, c.web_view, c.origin), c.allowed)
            << c.key.text() << " from window \"" << c.window << "\" "
            << (c.origin == OriginKind::Local ? "local" : "remote");
    }
}

// The origin is compared as a whole, case included, so an added port or trailing slash already
// makes it remote. An empty or "null" origin is neither local nor remote and yields nullopt.
TEST(GrantTableTest, OnlyThePackagedPagesExactOriginIsLocal) {
    using orvanta::config::origin_kind;
    const std::pair<const char*, std::optional<OriginKind>> cases[] = {
        {"orvanta://localhost", OriginKind::Local},
        {"", std::nullopt},      // no Origin header
        {"null", std::nullopt},  // a sandboxed frame
        {"http://127.0.0.1:4890", OriginKind::Remote},
        {"orvanta://ipc", OriginKind::Remote},
        {"orvanta://localhost:80", OriginKind::Remote},
        {"orvanta://localhost/", OriginKind::Remote},
        {"ORVANTA://localhost", OriginKind::Remote},
        {"http://localhost", OriginKind::Remote},
    };
    for (const auto& [origin, expected] : cases) EXPECT_EQ(origin_kind(origin), expected) << '"' << origin << '"';
}

TEST(GrantTableTest, WebViewPatternsGrantToo) {
    GrantTable custom;
    // The fields are origin kind, window patterns, web view patterns and scope. The window list is
    // empty, so only the web view label can satisfy this grant.
    custom.grants[{"window", "title"}].push_back({OriginKind::Local, {}, {"panel-*"}, std::nullopt});
    EXPECT_TRUE(is_operation_allowed(custom, {"window", "title"}, "any", "panel-left", OriginKind::Local));
    // The same label in the window position must not count: each pattern list is held against its
    // own kind of label.
    EXPECT_FALSE(is_operation_allowed(custom, {"window", "title"}, "panel-left", "main", OriginKind::Local));
}

// A '*' stands for any run of characters, even none, and a '?' for exactly one; the pattern must
// cover the whole label. "*a*a*a*a" needs four a's and "banana" has three, so it fails, while
// "*a*a*" fits. In "m?in" against "man" the '?' takes the 'a', and then 'i' meets 'n'.
TEST(GrantTableTest, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},    {"main", "main2", false},      {"main", "mai", false}, {"main", "", false},
        {"*", "", true},           {"*", "anything", true},       {"m*", "main", true},   {"*n", "main", true},
        {"m*n", "main", true},     {"m*x", "main", false},        {"m?in", "main", true}, {"m?in", "man", false},
        {"*a*a*", "banana", true}, {"*a*a*a*a", "banana", false}, {"", "", true},         {"", "main", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}

}  // namespace
