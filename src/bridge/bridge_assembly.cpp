// The page bridge put together once, the same way on every platform, from
// the one table of operation names.
#include <cstdio>
#include <cstdlib>

#include "bridge/bridge.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell {

void provide_core_operations(Bridge& bridge, const AppHandle& app,
                             std::function<std::optional<std::string>(UserFolder folder)> user_directory) {
    provide_portable_operations(
        bridge, app,
        PortableOperations{
            [app](int code) { app.request_exit(code); },
            [app](std::optional<std::string> program) { app.request_restart(std::move(program)); },
            std::move(user_directory),
        });
    provide_never_granted_operations(bridge);
}

std::unique_ptr<Bridge> assemble_bridge(const AppHandle& app, CommandHandler command_handler,
                                        BackendOperations backend) {
    auto bridge = std::make_unique<Bridge>(
        app.context().grants, [command_handler = std::move(command_handler)](std::string name, std::string payload) {
            return command_handler && command_handler(CommandRequest{std::move(name), std::move(payload)});
        });
    provide_core_operations(*bridge, app, std::move(backend.user_directory));
    if (backend.provide) backend.provide(*bridge);

    // A page interface that disagrees with the table is a fault of this
    // build: a debug build stops at once, a release build records it and runs
    // with the interface it has (a missing operation answers as unknown).
    if (const auto mismatches = operation_table_mismatches(*bridge); !mismatches.empty()) {
        for (const auto& mismatch : mismatches) diagnostics().error("Page interface: {}", mismatch);
#ifndef NDEBUG
        for (const auto& mismatch : mismatches) std::fprintf(stderr, "orvanta: page interface: %s\n", mismatch.c_str());
        std::abort();
#endif
    }
    return bridge;
}

}  // namespace orvanta::shell
