// The core's share of the page bridge, registered as at start-up, against the
// table of operations: with the backend's declared share it is the whole page
// interface, and the page script publishes exactly that.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/grant_table.hpp"
#include "config/operation_table.hpp"
#include "platform/headless/runtime_headless.hpp"

namespace {

using orvanta::config::Offer;
using orvanta::shell::Bridge;
using orvanta::shell::Json;

// Keys as "facility.operation", so that a failure names them.
std::set<std::string> table_keys(std::set<Offer> offers) {
    std::set<std::string> keys;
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
    const auto end = script.find(";\n", start);
    const Json facilities = Json::parse(script.substr(start + marker.size(), end - start - marker.size()));
    std::set<std::string> published;
    for (const auto& [facility, operations] : facilities.items())
        for (const auto& operation : operations) published.insert(facility + "." + operation.get<std::string>());
    EXPECT_EQ(published, table_keys({Offer::Core, Offer::Backend, Offer::NeverGranted}));
}

}  // namespace
