// installer_actions.dll: the MSI package's custom actions, run by Windows
// Installer from the package's Binary table.
//   RefuseUnusableFolder  (installing) refuses an INSTALLDIR from which
//                         Orvanta's programs could not be started
//   CloseRunningOrvanta   (removing) asks the Orvanta running from INSTALLDIR
//                         to quit and waits for it, or stops the removal
// A refusal is an error message, shown as such when the package runs with a
// user interface and written to the log either way; the action then fails,
// so Windows Installer stops before it has changed anything.
#include "installation.hpp"
// Windows Installer's headers build on windows.h.
#include <msi.h>
#include <msiquery.h>

#include <string>

namespace {

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD size = 0;
    wchar_t empty[1] = L"";
    if (::MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
    std::wstring value(++size, L'\0');
    if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

UINT refuse(MSIHANDLE install, const std::wstring& sentence) {
    if (sentence.empty()) return ERROR_SUCCESS;
    // The text goes in as a field, not as the template (field 0), which
    // would take a folder's brackets for fields of its own.
    PMSIHANDLE record = ::MsiCreateRecord(1);
    ::MsiRecordSetStringW(record, 0, L"[1]");
    ::MsiRecordSetStringW(record, 1, sentence.c_str());
    ::MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
    return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RefuseUnusableFolder(MSIHANDLE install) {
    return refuse(install, orvanta::installer::folder_refusal(property(install, L"INSTALLDIR")));
}

extern "C" __declspec(dllexport) UINT __stdcall CloseRunningOrvanta(MSIHANDLE install) {
    return refuse(install, orvanta::installer::close_running(property(install, L"INSTALLDIR")));
}
