// Finding the WebView2 runtime: the rule with a table of machines, and the
// real check against this (Wine) machine's registry and files.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/win32/text.hpp"
#include "platform/win32/web_view.hpp"
#include "platform/win32/webview2_runtime.hpp"

namespace {

namespace wv = orvanta::platform::win32::webview2;
namespace fs = std::filesystem;

// Both key paths leave out the root, so the table can pair the same strings with HKEY_CURRENT_USER
// or HKEY_LOCAL_MACHINE. Under the first, the value EBWebView holds the runtime's folder; under
// the second, pv holds its version.
const std::wstring client_state = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + wv::runtime_client_id;
const std::wstring clients = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + wv::runtime_client_id;

struct Machine {
    std::map<std::pair<HKEY, std::wstring>, std::wstring> values;  // (root, key\value) -> text
    std::set<std::wstring> files;

    // Answers from the two containers in place of a real registry and disk. Both lambdas capture
    // this, so the Machine must outlive the facts. The folder given first is the program's own,
    // which is where the loader row places WebView2Loader.dll.
    wv::MachineFacts facts() const {
        return {L"C:\\Apps\\Orvanta",
                [this](HKEY root, const std::wstring& key, const std::wstring& value) -> std::optional<std::wstring> {
                    // The lookup is an exact, case-sensitive match on the joined text, so a row
                    // must spell key and value just as the rule asks for them.
                    auto found = values.find({root, key + L"\\" + value});
                    if (found == values.end()) return std::nullopt;
                    return found->second;
                },
                [this](const std::wstring& path) { return files.contains(path); }};
    }
};

// The last part of the folder is a version too, which the row without a pv value relies on.
const std::wstring user_folder = L"C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91";
const std::wstring machine_folder = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\121.0.2277.83";
std::wstring dll_in(const std::wstring& folder) { return folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

TEST(WebView2RuntimeTest, LocatingRule) {
    // Joined with a backslash, as facts() joins key and value before its lookup.
    const auto user_state = std::make_pair(HKEY_CURRENT_USER, client_state + L"\\EBWebView");
    const auto user_version = std::make_pair(HKEY_CURRENT_USER, clients + L"\\pv");
    const auto machine_state = std::make_pair(HKEY_LOCAL_MACHINE, client_state + L"\\EBWebView");
    const auto machine_version = std::make_pair(HKEY_LOCAL_MACHINE, clients + L"\\pv");
    const std::wstring loader = L"C:\\Apps\\Orvanta\\WebView2Loader.dll";
    const struct {
        const char* what;
        Machine machine;
        std::optional<std::wstring> library;  // nothing: missing
        // Left empty in rows that expect a library, where it is not looked at.
        const char* message_part;             // in the error's message when missing
    } cases[] = {
        {"nothing installed", {}, std::nullopt, "not installed"},
        {"per user",
         {{{user_state, user_folder}, {user_version, L"120.0.2210.91"}}, {dll_in(user_folder)}},
         dll_in(user_folder),
         ""},
        {"per machine",
         {{{machine_state, machine_folder}, {machine_version, L"121.0.2277.83"}}, {dll_in(machine_folder)}},
         dll_in(machine_folder),
         ""},
        {"per user before per machine",
         {{{user_state, user_folder},
           {user_version, L"120.0.2210.91"},
           {machine_state, machine_folder},
           {machine_version, L"121.0.2277.83"}},
          {dll_in(user_folder), dll_in(machine_folder)}},
         dll_in(user_folder),
         ""},
        {"folder without the library", {{{user_state, user_folder}, {user_version, L"120.0.2210.91"}}, {}},
         std::nullopt, "not installed"},
        {"broken per user, working per machine",
         {{{user_state, user_folder},
           {user_version, L"120.0.2210.91"},
           {machine_state, machine_folder},
           {machine_version, L"121.0.2277.83"}},
          {dll_in(machine_folder)}},
         dll_in(machine_folder),
         ""},
        {"too old",
         {{{user_state, user_folder}, {user_version, L"109.0.1518.78"}}, {dll_in(user_folder)}},
         std::nullopt,
         "110.0.1587.40 or newer; this computer has 109.0.1518.78"},
        {"just new enough",
         {{{user_state, user_folder}, {user_version, L"110.0.1587.40"}}, {dll_in(user_folder)}},
         dll_in(user_folder),
         ""},
        {"uninstalled, version 0.0.0.0 and a folder named so",
         {{{user_state, L"C:\\x\\0.0.0.0"}, {user_version, L"0.0.0.0"}}, {dll_in(L"C:\\x\\0.0.0.0")}},
         std::nullopt,
         "not installed"},
        {"no version recorded: the folder's name", {{{user_state, user_folder}}, {dll_in(user_folder)}},
         dll_in(user_folder), ""},
        {"the loader beside the program first", {{{user_state, user_folder}}, {dll_in(user_folder), loader}}, loader,
         ""},
    };
    for (const auto& c : cases) {
        const auto location = wv::locate_runtime(c.machine.facts());
        if (c.library) {
            // A failed ASSERT leaves the whole test, so later rows do not run; it has to come
            // first because the next line dereferences location.
            ASSERT_TRUE(location) << c.what << ": " << location.error().message;
            EXPECT_EQ(location->library, *c.library) << c.what;
        } else {
            ASSERT_FALSE(location) << c.what;
            const std::string& message = location.error().message;
            // Whatever the reason, the message must name the runtime and carry a link. The row's
            // own part then tells the reasons apart: the too old row wants both the minimum,
            // 110.0.1587.40, and the version found, 109.0.1518.78.
            EXPECT_NE(message.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find("https://"), std::string::npos) << c.what << ": " << message;
            EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
        }
    }
}

// Parts compare as numbers: 99 comes before 110, though as text "9" sorts after "1". A missing
// last part counts as zero, and malformed text, including an empty part as in "1..2", ranks below
// 1.0.
TEST(WebView2RuntimeTest, VersionsCompareByNumber) {
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    } cases[] = {
        {L"110.0.1587.40", L"110.0.1587.40", 0}, {L"110.0.1587.41", L"110.0.1587.40", 1},
        {L"99.0.1.1", L"110.0.0.0", -1},         {L"110.0.1587", L"110.0.1587.0", 0},
        {L"not a version", L"1.0", -1},          {L"1..2", L"1.0", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(wv::compare_versions(c.a, c.b), c.expected) << orvanta::platform::win32::utf8(c.a);
}

// This machine's registry, per user, as the Edge updater would leave it.
class UserRegistration {
public:
    // Clears the whole EdgeUpdate tree, so values left by an earlier run cannot count as a
    // registration. The result is ignored because the tree may not exist.
    UserRegistration() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"); }
    // Runs as well when an ASSERT leaves the test early.
    ~UserRegistration() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"); }
    // Creates the key or opens the existing one, so a second call with the same name replaces the
    // value. A failed ASSERT here returns from set() only; the calling test goes on.
    void set(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                                  nullptr, &opened, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null: "120.0.2210.91" has 13
        // characters, so (13 + 1) * 2 = 28.
        RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(opened);
    }
};

// Takes one registration through four states: absent, registered without the library, complete,
// and too old. Each step builds on the one before, so their order matters.
TEST(WebView2RuntimeTest, CheckReadsThisMachine) {
    // A machine-wide runtime could satisfy the check with no per-user entry, which would break the
    // first expectation. Skipping before UserRegistration is constructed also leaves the user's
    // registry untouched.
    if (wv::this_machine().registry_value(HKEY_LOCAL_MACHINE, client_state, L"EBWebView"))
        GTEST_SKIP() << "a runtime is installed for the whole machine";
    UserRegistration registry;
    const fs::path folder = fs::temp_directory_path() / "orvanta-webview2-test" / "120.0.2210.91";
    // Removes what a run that stopped at an ASSERT left behind, since the cleanup on the last line
    // is then not reached.
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder / "EBWebView" / "x64");

    auto check = orvanta::shell::win32::check_web_view_runtime();
    ASSERT_FALSE(check) << "no registration";
    EXPECT_NE(check.error().message.find("Microsoft Edge WebView2 Runtime"), std::string::npos);

    registry.set(client_state, L"EBWebView", folder.wstring());
    registry.set(clients, L"pv", L"120.0.2210.91");
    EXPECT_FALSE(orvanta::shell::win32::check_web_view_runtime()) << "a folder without the library";

    // One zero byte is enough, as the check is expected to pass on the file's presence without
    // loading it. The temporary stream closes at the end of this statement, before the check
    // looks.
    std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").put('\0');
    EXPECT_TRUE(orvanta::shell::win32::check_web_view_runtime()) << "registered and present";

    // Only pv changes; the folder is still named 120.0.2210.91. The refusal therefore shows that a
    // recorded version outweighs the folder's name.
    registry.set(clients, L"pv", L"100.0.1185.36");
    check = orvanta::shell::win32::check_web_view_runtime();
    ASSERT_FALSE(check) << "too old";
    EXPECT_NE(check.error().message.find("100.0.1185.36"), std::string::npos) << check.error().message;
    fs::remove_all(folder.parent_path());
}

}  // namespace
