// The one table of page operations against everything that names them: the
// grant table, the check a bridge's handlers must pass at start-up, and the
// page script.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/app_settings.hpp"
#include "config/grant_table.hpp"
#include "config/operation_table.hpp"

namespace {

using orvanta::config::Offer;
using orvanta::config::OperationKey;
using orvanta::config::page_operations;
using orvanta::shell::Bridge;

// Keys as "facility.operation", so that a failure names them.
std::set<std::string> table_keys(std::set<Offer> offers) {
    std::set<std::string> keys;
    for (const auto& entry : page_operations())
        if (offers.contains(entry.offer)) keys.insert(entry.text());
    return keys;
}

// Keys registered with an empty handler are included too, so this gives what a bridge offers, not
// what it can carry out.
std::set<std::string> provided(const Bridge& bridge) {
    std::set<std::string> keys;
    for (const auto& [key, handler] : bridge.operations()) keys.insert(key.text());
    return keys;
}

// A bridge whose operations are what the table says, less the one a case
// leaves out: what the core and a backend together must build.
struct TableBridge {
    // Must stay above bridge: members are initialised in the order they are declared, and bridge
    // is constructed from grants.
    orvanta::config::GrantTable grants = orvanta::config::resolve_default_permissions();
    Bridge bridge{grants, nullptr};

    // Without an argument the bridge agrees with the whole table. With a key such as window.title,
    // that one entry is skipped and everything else is still provided.
    explicit TableBridge(const std::optional<OperationKey>& left_out = std::nullopt) {
        // Registers the never-granted entries without handlers. The loop below therefore skips
        // them, since giving them a handler would itself be a mismatch.
        orvanta::shell::provide_never_granted_operations(bridge);
        // The handlers do nothing and are never called here, but they are not empty, and that is
        // what the start-up check looks at.
        for (const auto& entry : page_operations())
            if (entry.offer != Offer::NeverGranted && entry.text() != (left_out ? left_out->text() : ""))
                bridge.provide(std::string(entry.facility), std::string(entry.operation),
                               [](const orvanta::shell::Call&, orvanta::shell::Reply) {});
    }
};

// A file that cannot be opened gives an empty string rather than an error, so a caller has to
// check for that before relying on the text.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counting goes by the text of the name alone, so one name listed under two different offers is a
// duplicate as well.
TEST(OperationTableTest, EachNameOnce) {
    std::map<std::string, int> seen;
    for (const auto& entry : page_operations()) ++seen[entry.text()];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(seen.size(), page_operations().size());
}

// Comparing whole sets works in both directions: it fails for a Core or Backend entry without a
// grant, and for a grant whose entry is missing or marked NeverGranted.
TEST(OperationTableTest, TheGrantTableGrantsExactlyTheGrantedEntries) {
    const auto grants = orvanta::config::build_app_settings().grants;
    std::set<std::string> granted;
    for (const auto& [key, list] : grants.grants) granted.insert(key.text());
    EXPECT_EQ(granted, table_keys({Offer::Core, Offer::Backend}));
}

TEST(OperationTableTest, NeverGrantedOperationsAreOfferedWithoutHandlers) {
    const auto grants = orvanta::config::resolve_default_permissions();
    Bridge bridge{grants, nullptr};
    orvanta::shell::provide_never_granted_operations(bridge);
    EXPECT_EQ(provided(bridge), table_keys({Offer::NeverGranted}));
    for (const auto& [key, handler] : bridge.operations()) EXPECT_FALSE(handler) << key.text() << " has a handler";
    // The untouched TableBridge must give no mismatch at all. The next test depends on this,
    // because it blames each message on the single change a case makes.
    EXPECT_EQ(orvanta::shell::operation_table_mismatches(TableBridge().bridge), std::vector<std::string>{});
}

TEST(OperationTableTest, TheStartUpCheckNamesEveryDisagreement) {
    const orvanta::shell::OperationHandler some_handler = [](const auto&, auto) {};
    // A case disturbs a complete bridge in one way, either by leaving an entry out while it is
    // built or by calling change afterwards.
    struct Case {
        const char* what;
        std::optional<OperationKey> left_out;
        std::function<void(Bridge&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {"a backend operation left out", OperationKey{"window", "title"}, [](Bridge&) {},
         "window.title: the backend provides no handler"},
        {"a core operation left out", OperationKey{"path", "join"}, [](Bridge&) {},
         "path.join: the core provides no handler"},
        {"an operation the table lacks", std::nullopt,
         [&](Bridge& bridge) { bridge.provide("window", "fly", some_handler); },
         "window.fly: provided, but not in the operation table"},
        {"a handler for a never-granted operation", std::nullopt,
         [&](Bridge& bridge) { bridge.provide("window", "show", some_handler); },
         "window.show: never granted, yet it has a handler"},
        {"a granted operation without a handler", std::nullopt,
         [](Bridge& bridge) { bridge.provide("app", "name", nullptr); }, "app.name: granted, yet its handler is empty"},
    };
    for (const auto& c : cases) {
        TableBridge table(c.left_out);
        // For window.show and app.name the constructor has already registered the key, so
        // providing it again must replace the earlier handler for the expected message to appear.
        c.change(table.bridge);
        // The expected list has exactly one element, so a further message caused by the same
        // change fails the case too.
        EXPECT_EQ(orvanta::shell::operation_table_mismatches(table.bridge), std::vector<std::string>{c.expected})
            << c.what;
    }
}

TEST(OperationTableTest, ThePageScriptCallsOnlyGrantedOperations) {
    // The operations the script's own code calls by name.
    const std::string source = source_file("src/bridge/bridge_page.js");
    ASSERT_FALSE(source.empty());
    // Groups 1 and 2 take the names from invoke('event', 'emit'; groups 3 to 5 take the path,
    // facility and operation from post('path', {}, 'facility.operation'. Only names written as
    // literals in this exact spacing match; a call that passes its names in variables goes unseen.
    const std::regex named_call(R"re(invoke\('(\w+)', '(\w+)'|post\('([\w/]+)', \{\}, '(\w+)\.(\w+)')re");
    std::set<std::string> called;
    for (auto match = std::sregex_iterator(source.begin(), source.end(), named_call); match != std::sregex_iterator();
         ++match) {
        // Group 1 takes part only in the invoke form, so it tells which alternative matched and
        // which groups hold the names.
        if ((*match)[1].matched) {
            called.insert((*match)[1].str() + "." + (*match)[2].str());
        } else {
            EXPECT_EQ((*match)[3].str(), Bridge::event_wait_path);
            called.insert((*match)[4].str() + "." + (*match)[5].str());
        }
    }
    // Guards the pattern itself: if the script's style changed and nothing matched, called would
    // be empty and the loop below would pass without checking anything.
    for (const char* own : {"event.emit", "event.emitTo", "event.listen", "event.unlisten"})
        EXPECT_TRUE(called.contains(own)) << own << " not found in bridge_page.js";
    const auto granted = table_keys({Offer::Core, Offer::Backend});
    for (const auto& name : called) EXPECT_TRUE(granted.contains(name)) << name << " in bridge_page.js";
}

}  // namespace
