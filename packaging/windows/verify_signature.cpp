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
// The crypto headers build on windows.h.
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

std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string hresult_text(LONG status) {
    const std::string code = hex(static_cast<DWORD>(status));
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

struct Verdict {
    LONG status;                // WinVerifyTrust's
    std::string chain_problem;  // empty when the signer's chain ends in a trusted root
    std::wstring organisation;  // the signer certificate's O=
};

// Read from the state the verification left behind, so it is the
// certificate that was just checked. The chain is looked at again because
// not every WinVerifyTrust refuses one that ends in an untrusted root (Wine's
// accepts a self-signed certificate), and a name anyone can put in a
// certificate of their own proves nothing without it.
void read_signer(HANDLE state, Verdict& verdict) {
    CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = data ? ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
    if (!signer || !signer->pChainContext || signer->csCertChain == 0 || !signer->pasCertChain ||
        !signer->pasCertChain[0].pCert) {
        verdict.chain_problem = "no signer certificate";
        return;
    }
    constexpr DWORD untrusted_chain = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                      CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                      CERT_TRUST_IS_CYCLIC;
    const DWORD chain_status = signer->pChainContext->TrustStatus.dwErrorStatus;
    if (chain_status & untrusted_chain) {
        verdict.chain_problem = "signed by an authority the system does not trust (chain " + hex(chain_status) + ")";
        return;
    }
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    void* organisation_oid = const_cast<char*>(szOID_ORGANIZATION_NAME);
    const DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, organisation_oid, nullptr, 0);
    if (size <= 1) return;
    verdict.organisation.assign(size, L'\0');
    ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, organisation_oid, verdict.organisation.data(), size);
    verdict.organisation.resize(size - 1);
}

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
    Verdict verdict{::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust), {}, {}};
    if (verdict.status == ERROR_SUCCESS) read_signer(trust.hWVTStateData, verdict);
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
    if (!verdict.chain_problem.empty()) {
        say(file, verdict.chain_problem);
        return untrusted;
    }
    if (verdict.organisation != required_organisation) {
        say(file, "signed by \"" + utf8(verdict.organisation) + "\", not by " + utf8(required_organisation));
        return other_signer;
    }
    say(file, "signed by " + utf8(required_organisation));
    return accepted;
}
