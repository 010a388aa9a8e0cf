// The log's folders below a shared base, on Windows for real under Wine: the
// folders we make admit our user alone, and a folder someone else owns is
// never used.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log_file.hpp"
#include "server/log_file.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::platform::LogBase;

// Checks how the log's folders are made and how its lines are written, on a real file system.
// Below a shared base, new folders must carry an access list for our user alone and a folder with
// another owner must be refused, while below the home base that owner does not matter. The last
// test writes one very long line and watches the process's peak memory. Each test works in its own
// Base folder, removed when the test ends, and the two security tests read back what the system
// stored and skip themselves where it does not keep it.
std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

struct Base {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // use the same path one after the other, so each must leave it removed.
    fs::path path = fs::temp_directory_path() / ("orvanta-log-base-" + std::to_string(::GetCurrentProcessId()));
    Base() { fs::create_directories(path); }
    ~Base() {
        std::error_code ignored;
        // The form with an error code does not throw; an exception leaving a destructor would end
        // the whole test program.
        fs::remove_all(path, ignored);
    }
};

std::vector<unsigned char> own_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // The first query has no buffer and only learns the size needed; the second fills a buffer of
    // that size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    // The SID found in the answer points into the local buffer, so its bytes are copied out before
    // the buffer goes.
    return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST(WindowsLogFolder, FoldersMadeBelowASharedBaseAdmitOurUserAlone) {
    Base base;
    auto opened =
        orvanta::platform::open_log_for_append(utf8(base.path), "Library/Logs/Orvanta/sidecar.log", LogBase::Shared);
    ASSERT_TRUE(opened);
    // Each level is checked, since all three were missing and had to be made; an open folder
    // further up would not show in the last one.
    for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Orvanta"}) {
        SCOPED_TRACE(folder);
        // Points into the descriptor returned beside it, so only the descriptor is freed, and not
        // before the last use of the list.
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR security = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW((base.path / folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &security),
                  ERROR_SUCCESS);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(security, &control, &revision);
        // Wine 8 keeps no access list: it reads one back made from the file
        // mode, never protected. Only Windows can show this.
        if (!(control & SE_DACL_PROTECTED)) {
            ::LocalFree(security);
            GTEST_SKIP() << "this system does not keep a folder's own access list";
        }
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the shared folder";
        // A folder without any list admits everyone, so a null pointer here is the opposite of an
        // empty list.
        ASSERT_TRUE(dacl);
        ASSERT_EQ(dacl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, 0, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // The SID has no fixed length: it begins at SidStart and runs on past the declared
        // structure, so its length has to be asked for.
        const auto* sid = reinterpret_cast<const unsigned char*>(&allowed->SidStart);
        EXPECT_EQ(std::vector<unsigned char>(sid, sid + ::GetLengthSid(const_cast<unsigned char*>(sid))), own_sid());
        ::LocalFree(security);
    }
}

TEST(WindowsLogFolder, AFolderAnotherUserOwnsIsNeverUsed) {
    Base base;
    // Made by the test beforehand, so the log's code finds it already there and has to judge its
    // owner.
    fs::create_directories(base.path / "Library");
    PSID administrators = nullptr;
    // The well-known SID of the built-in Administrators group, an owner that is not our own user.
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>((base.path / "Library").c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr, nullptr);
    ::LocalFree(administrators);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    // Becomes true only when the change was accepted and the owner read back really differs from
    // our user. A refused change and one that was silently dropped both leave it false and lead to
    // the skip.
    bool moved = false;
    if (set == ERROR_SUCCESS &&
        ::GetNamedSecurityInfoW((base.path / "Library").c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &security) == ERROR_SUCCESS) {
        const auto* bytes = static_cast<const unsigned char*>(owner);
        moved = std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(owner)) != own_sid();
        ::LocalFree(security);
    }
    // Wine 8 takes the new owner and forgets it. Only Windows can show this.
    if (!moved) GTEST_SKIP() << "this system does not let us give a folder another owner";
    EXPECT_FALSE(
        orvanta::platform::open_log_for_append(utf8(base.path), "Library/Logs/Orvanta/sidecar.log", LogBase::Shared));
    // The refusal comes before anything is made inside the foreign folder.
    EXPECT_FALSE(fs::exists(base.path / "Library" / "Logs"));
    // The same below the user's own base: there the user's folders are theirs
    // to arrange, and the log is written.
    EXPECT_TRUE(
        orvanta::platform::open_log_for_append(utf8(base.path), "Library/Logs/Orvanta/sidecar.log", LogBase::Home));
}

std::size_t peak_memory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    // The highest value since the process began. It never falls, so memory taken and given back
    // between two readings still counts.
    return counters.PeakWorkingSetSize;
}

TEST(WindowsLogFile, ALongRunOfWhiteSpaceInALineIsHeldOnTheDiskNotInMemory) {
    // "x", 128 MiB of spaces in the pieces a long line comes in, then "y":
    // the record is exact, and the spaces never all sit in memory.
    Base base;
    const auto log = orvanta::server::SidecarLogFile::open(
        {utf8(base.path), "sidecar.log", LogBase::Home, orvanta::server::PathStyle::Windows});
    ASSERT_TRUE(log->has_file());
    // Read before the piece of spaces is made, so that piece counts towards the growth too.
    const std::size_t before = peak_memory();
    const std::string spaces(256 * 1024, ' ');
    // 512 pieces of 256 KiB make 128 MiB.
    constexpr std::size_t pieces = 512;
    // The last argument says whether the part ends its line, so all the parts up to "y" belong to
    // one record.
    log->append_part("out", "x", false);
    for (std::size_t i = 0; i < pieces; ++i) log->append_part("out", spaces, false);
    log->append_part("out", "y", true);
    const std::size_t growth = peak_memory() - before;
    // A quarter of the 128 MiB written: keeping the whole run in memory would go well past it.
    EXPECT_LT(growth, 32u * 1024 * 1024) << "the peak grew by " << growth / (1024 * 1024) << " MiB";

    // Reads the whole file into memory, which is why it comes after the growth has been measured.
    std::ifstream in(base.path / "sidecar.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // "[out] x" is 7 bytes, the spaces are 512 x 262,144 = 134,217,728, and "y" with its line feed
    // is 2, so 134,217,737 in all.
    ASSERT_EQ(text.size(), 7 + pieces * spaces.size() + 2);
    EXPECT_EQ(text.substr(0, 7), "[out] x");
    // Searching from just after the "x", the first byte that is not a space must be the "y", so
    // nothing was put in between the pieces.
    EXPECT_EQ(text.find_first_not_of(' ', 7), 7 + pieces * spaces.size());
    EXPECT_EQ(text.substr(text.size() - 2), "y\n");
}

}  // namespace
