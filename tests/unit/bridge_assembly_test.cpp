// The core's share of the page bridge, registered as at start-up, against the
// table of operations: with the backend's declared share it is the whole page
// interface, and the page script publishes exactly that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/grant_table.hpp"
#include "config/operation_table.hpp"
#include "platform/runtime.hpp"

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

// Enough of a backend to hand the core an AppHandle: the core only registers
// operations here, it never calls one.
class IdleRuntime final : public orvanta::shell::Runtime {
public:
    orvanta::shell::Result<> open_desktop() override { return {}; }
    [[noreturn]] void run_loop(const orvanta::shell::AppHandle&, orvanta::shell::RunEventHandler) override {
        std::abort();
    }
    bool has_window(std::string_view) override { return false; }
    orvanta::shell::Result<> window_request(const std::string&, orvanta::shell::WindowRequest) override { return {}; }
    orvanta::shell::Result<> navigate(const std::string&, const std::string&) override { return {}; }
    void dispatch(std::function<void()>) override {}
    bool is_ui_thread() const override { return true; }
    void request_exit(std::optional<int>) override {}
    void request_restart(std::optional<std::string>) override {}
    void show_error_message(const std::string&, const std::string&) override {}
    orvanta::shell::Result<> create_tray_icon(const orvanta::shell::AppHandle&, orvanta::shell::TrayIconSpec) override {
        return {};
    }
};

TEST(BridgeAssemblyTest, TheCoreAndTheBackendsDeclaredShareAreTheWholeTable) {
    const auto grants = orvanta::config::resolve_default_permissions();
    Bridge bridge{grants, nullptr};
    orvanta::shell::provide_core_operations(bridge, orvanta::shell::AppHandle(std::make_shared<IdleRuntime>()),
                                            nullptr);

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
