// The Windows entry point: a windowed program (no console) with the Unicode
// entry point. The command line says nothing to the application itself; only
// the step that installs an update after exit (setup_handover.hpp) is started
// with a flag of its own.
#include <windows.h>

#include "app/app.hpp"
#include "platform/win32/setup_handover.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (const auto step = orvanta::platform::win32::run_update_step_if_asked()) return *step;
    orvanta::app::run();
}
