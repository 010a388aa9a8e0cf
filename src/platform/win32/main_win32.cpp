// The Windows entry point: a windowed program (no console) with the Unicode
// entry point; the command line is not read by the program's own code.
#include <windows.h>

#include "app/app.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { orvanta::app::run(); }
