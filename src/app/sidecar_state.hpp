// The running server, held where the exit path can find it.
#pragma once

#include <memory>
#include <mutex>

#include "shell/shell.hpp"

namespace orvanta::app {

struct SidecarState {
    // Held only for one store or take; never across other work.
    std::mutex child_lock;
    std::unique_ptr<shell::ChildProcess> child;  // empty: no server to stop
};

}  // namespace orvanta::app
