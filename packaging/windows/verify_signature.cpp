// verify_signature.exe <file>: the setup runs this on the WebView2 runtime's
// bootstrapper before running it, since the file comes from the network (or
// from whoever made the release). Exit code 0 only when the file carries a
// valid Authenticode signature whose chain the system trusts AND the signer's
// certificate names "Microsoft Corporation" as its organisation: a valid
// signature alone would let anyone with a code-signing certificate in.
// Prints one line saying why a file is refused (the setup logs it).
//
// Revocation: checked over the whole chain. When it cannot be checked (no
// network, revocation servers unreachable: a setup that ships the
// bootstrapper must work offline), the check falls back to what Windows does
// without revocation checking rather than refusing; a certificate known to be
// revoked is still refused.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// wintrust.h needs the definitions above it.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <string>

#include "platform/win32/text.hpp"

namespace {

using orvanta::platform::win32::utf8;

constexpr wchar_t required_organisation[] = L"Microsoft Corporation";

enum Outcome : int { accepted = 0, untrusted = 1, other_signer = 2, usage = 3 };

void say(const std::wstring& file, const std::string& why) {
    std::printf("%s: %s\n", utf8(file).c_str(), why.c_str());
    std::fflush(stdout);
}

std::string hresult_text(LONG status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE: return std::string("not signed (") + code + ")";
    case TRUST_E_BAD_DIGEST: return std::string("altered after it was signed (") + code + ")";
    case CERT_E_REVOKED: return std::string("signed with a revoked certificate (") + code + ")";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return std::string("signed by an authority the system does not trust (") + code + ")";
    case CERT_E_EXPIRED: return std::string("signed with an expired certificate (") + code + ")";
    default: return std::string("signature not valid (") + code + ")";
    }
}

// The signer certificate's organisation (O=), read from the state the
// verification left behind, so it is the certificate that was just checked.
std::wstring signer_organisation(HANDLE state) {
    CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
    if (!data) return {};
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert) return {};
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    void* organisation_oid = const_cast<char*>(szOID_ORGANIZATION_NAME);
    const DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, organisation_oid, nullptr, 0);
    if (size <= 1) return {};
    std::wstring name(size, L'\0');
    ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, organisation_oid, name.data(), size);
    name.resize(size - 1);
    return name;
}

struct Verdict {
    LONG status;
    std::wstring organisation;
};

Verdict verify(const std::wstring& file, DWORD revocation) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = file.c_str();
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = revocation;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file_info;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    trust.dwProvFlags = revocation == WTD_REVOKE_WHOLECHAIN ? WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT : 0;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Verdict verdict{::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust), {}};
    if (verdict.status == ERROR_SUCCESS) verdict.organisation = signer_organisation(trust.hWVTStateData);
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return verdict;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: verify_signature <file>\n", stderr);
        return usage;
    }
    const std::wstring file = argv[1];
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        say(file, "cannot be read: " + orvanta::platform::win32::error_text(::GetLastError()));
        return untrusted;
    }
    Verdict verdict = verify(file, WTD_REVOKE_WHOLECHAIN);
    if (verdict.status == static_cast<LONG>(CERT_E_REVOCATION_FAILURE)) verdict = verify(file, WTD_REVOKE_NONE);
    if (verdict.status != ERROR_SUCCESS) {
        say(file, hresult_text(verdict.status));
        return untrusted;
    }
    if (verdict.organisation != required_organisation) {
        say(file, "signed by \"" + utf8(verdict.organisation) + "\", not by " + utf8(required_organisation));
        return other_signer;
    }
    say(file, "signed by " + utf8(required_organisation));
    return accepted;
}
