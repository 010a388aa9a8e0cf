// installation_check.exe, run by the setup and its uninstaller:
//   installation_check.exe folder <folder>   can Orvanta's programs start there?
//   installation_check.exe close <folder>    asks the Orvanta running from
//                                            there to quit and waits for it
//   installation_check.exe identify <shortcut> <id>
//                                            gives the shortcut the taskbar
//                                            identity (AppUserModelID) id
// Exit code 0 when so, 1 when not (the sentence saying why on standard
// output, for the log), 2 on a wrong command line. The installers word their
// own messages: NSIS reads another program's output in the system's code page,
// which would spoil a folder's name.
#include <objbase.h>
#include <propsys.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "installation.hpp"
#include "platform/win32/text.hpp"

namespace {

// PKEY_AppUserModel_ID: the taskbar groups windows by it, and pins a program
// with the shortcut that carries the program's.
constexpr PROPERTYKEY app_user_model_id = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

template <typename Interface>
struct Released {
    Interface* pointer = nullptr;
    ~Released() {
        if (pointer) pointer->Release();
    }
};

std::wstring identify(const wchar_t* shortcut, const wchar_t* id) {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return L"COM is not available";
    Released<IShellLinkW> link;
    Released<IPersistFile> file;
    Released<IPropertyStore> store;
    PROPVARIANT value{};
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<wchar_t*>(id);
    const bool done =
        SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link.pointer))) &&
        SUCCEEDED(link.pointer->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.pointer))) &&
        SUCCEEDED(file.pointer->Load(shortcut, STGM_READWRITE)) &&
        SUCCEEDED(link.pointer->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store.pointer))) &&
        SUCCEEDED(store.pointer->SetValue(app_user_model_id, value)) && SUCCEEDED(store.pointer->Commit()) &&
        SUCCEEDED(file.pointer->Save(shortcut, TRUE));
    return done ? L"" : std::wstring(L"cannot give ") + shortcut + L" its taskbar identity";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"identify") {
        const std::wstring failure = identify(argv[2], argv[3]);
        if (failure.empty()) return 0;
        std::printf("%s\n", orvanta::platform::win32::utf8(failure).c_str());
        return 1;
    }
    if (argc != 3) {
        std::fputs("usage: installation_check.exe folder|close <folder>, identify <shortcut> <id>\n", stderr);
        return 2;
    }
    const std::wstring command = argv[1];
    std::wstring refusal;
    if (command == L"folder") refusal = orvanta::installer::folder_refusal(argv[2]);
    else if (command == L"close") refusal = orvanta::installer::close_running(argv[2]);
    else return 2;
    if (refusal.empty()) return 0;
    std::printf("%s\n", orvanta::platform::win32::utf8(refusal).c_str());
    return 1;
}
