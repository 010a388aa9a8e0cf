// The transport on Windows: WinHTTP, so update transfers use the system's TLS,
// its certificate store and the proxy the user has set up, as every other
// Windows program does.
//
// Redirects are followed here, not by WinHTTP: each hop must be checked as an
// https:// address before anything is sent to it, and WinHTTP's own policy
// can't refuse a single hop and say which.
#include "platform/win32/text.hpp"

#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "updater/transport.hpp"

// Newer than the mingw-w64 headers Debian ships.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace orvanta::updater::transport {
namespace {

using platform::win32::utf8;
using platform::win32::wide;

constexpr const wchar_t* user_agent = L"Orvanta-updater";
// The most one WinHttpReadData call takes. The time limits and a request to stop are looked at
// between such reads.
constexpr DWORD read_size = 64 * 1024;

Error transport_error(std::string reason) { return {ErrorKind::Transport, std::move(reason)}; }

// WinHTTP's errors have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error_text(DWORD error) {
    // FormatMessageW allocates this buffer itself, which is why the address of the pointer is
    // passed and LocalFree gives it back.
    wchar_t* message = nullptr;
    // The module's table is searched first, then the system's. Inserts are ignored because no
    // arguments are passed for placeholders in a text.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                              FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          ::GetModuleHandleW(L"winhttp.dll"), error, 0,
                                          reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (!message) return platform::win32::error_text(error);
    std::wstring text(message, length);
    ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return utf8(text) + " (os error " + std::to_string(error) + ")";
}

// Chooses only the wording in failure(): the request has already failed, and these codes are
// reported as a certificate problem, not as a server that can't be reached.
bool is_certificate_error(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return true;
    default: return false;
    }
}

struct InternetDeleter {
    void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetDeleter>;

// The request handle of the hop under way, closed from whichever thread asks
// to stop: closing it is how WinHTTP ends a call that is waiting for the
// server. Whoever takes it out first closes it, so it is closed once.
class StoppableRequest {
public:
    // Takes ownership of the handle, which may be null when opening failed; fetch() tests for that
    // through get().
    explicit StoppableRequest(HINTERNET handle) : handle_(handle) {}
    StoppableRequest(const StoppableRequest&) = delete;
    StoppableRequest& operator=(const StoppableRequest&) = delete;
    ~StoppableRequest() { close(); }
    // Returns null once close() has run, so a later WinHTTP call on it fails and failure() reports
    // the cancellation.
    HINTERNET get() const { return handle_.load(); }
    void close() {
        // The exchange is atomic: of two threads closing at the same time one gets the handle and
        // the other gets null.
        if (HINTERNET handle = handle_.exchange(nullptr)) ::WinHttpCloseHandle(handle);
    }

private:
    std::atomic<HINTERNET> handle_;
};

struct CertificateDeleter {
    void operator()(const CERT_CONTEXT* certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateDeleter>;

struct StoreDeleter {
    void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

struct ChainDeleter {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// The first certificate of a PEM file.
Result<Certificate> read_authority(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    // The first call only measures the decoded size; the second, below, fills the buffer. This
    // format needs the BEGIN and END lines around the base64 text. A file that can't be opened
    // reads as empty and ends here too.
    if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                               nullptr, &size, nullptr, nullptr)) {
        return transport_error("the test authority " + file.string() + " can't be read");
    }
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                           nullptr, nullptr);
    // The context keeps its own copy of the encoded bytes, so der may go out of scope.
    Certificate certificate(::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
    if (!certificate) return transport_error("the test authority " + file.string() + " is not a certificate");
    return certificate;
}

// For tests only (the product never names a test authority): WinHTTP was told
// to let an unknown root through, so the server's chain is checked here, and
// passes only when it ends at the test authority with nothing else wrong and
// names the host. Every other certificate problem WinHTTP still refused itself.
Result<> check_chain_ends_at(const std::filesystem::path& authority_file, HINTERNET request, const std::wstring& host) {
    const auto refused = [](const std::string& why) {
        return transport_error("the update server's certificate could not be verified (" + why + ")");
    };
    auto authority = read_authority(authority_file);
    if (!authority) return authority.error();

    // WinHTTP hands out a certificate context that the caller must free, so it goes into an owner
    // as soon as it is known not to be null.
    PCCERT_CONTEXT presented = nullptr;
    DWORD size = sizeof presented;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &presented, &size) || !presented) {
        return refused("the server presented no certificate");
    }
    const Certificate server(presented);

    // A store in memory, gone after the check, offers the test authority to the chain builder
    // without installing it on the machine.
    Store extra(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra || !::CertAddCertificateContextToStore(extra.get(), authority->get(), CERT_STORE_ADD_ALWAYS, nullptr)) {
        return refused("the test authority could not be used");
    }
    if (server->hCertStore) ::CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);

    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // The null arguments choose the default chain engine and the current time. An untrusted root
    // doesn't make this call fail; it is noted in the chain's trust status, which is read below.
    if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, extra.get(), &parameters, 0, nullptr, &built)) {
        return refused("no chain: " + platform::win32::error_text(::GetLastError()));
    }
    const Chain chain(built);
    if (chain->cChain != 1 || chain->rgpChain[0]->cElement == 0) return refused("no single chain");
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    // Element 0 is the server's certificate and the last one is where the chain ends. The test for
    // zero elements above keeps this index in range.
    const CERT_CONTEXT* root = simple.rgpElement[simple.cElement - 1]->pCertContext;
    if (!::CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, (*authority)->pCertInfo)) {
        return refused("the chain does not end at the test authority");
    }
    // Only the untrusted-root bit is cleared, since a test authority isn't in the system's store.
    // A status of 0x21, untrusted root and expired, leaves 0x01 and is refused.
    const DWORD problems = chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
    if (problems != CERT_TRUST_NO_ERROR) return refused("the chain is unfit (trust status " + std::to_string(problems) + ")");

    // Building the chain doesn't compare names; this policy check is what ties the certificate to
    // the host asked for.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = 0x00000100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA: the root was matched above
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The call returns true when the policy could be evaluated, even if the chain breaks it. The
    // verdict is in dwError, so both must be tested.
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) ||
        status.dwError != 0) {
        return refused("it does not hold for " + utf8(host) + ": " + platform::win32::error_text(status.dwError));
    }
    return {};
}

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
    // Sizes are in bytes. For the value "/a" the first call asks for 6, terminator included, so
    // the text gets 3 characters; the second call reports 4, and the text is cut to 2.
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    // A header the response doesn't have fails with a different error, and so comes back as
    // nullopt.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// One transfer: what it delivers to, how far it has got, and the size the
// server announced.
struct Transfer : Delivery {
    // Stays empty when the response has no Content-Length; the body's end is then known only from
    // a read of zero bytes.
    std::optional<std::uint64_t> announced;

    // Hides the base's report() so that callers in Session need not pass the announced size each
    // time.
    void report(bool final) { Delivery::report(final, announced); }
};

// Carries out one transfer: run() loops over the hops, fetch() makes one request, and receive()
// passes the final body to the sink. It keeps references to the limits and the transfer, so both
// must outlive it. The total time limit starts at construction and covers all hops together.
class Session {
public:
    Session(const Limits& limits, Transfer& transfer) : limits_(limits), transfer_(transfer), what_(limits.what) {}

    Result<> run(const std::string& url) {
        // Refuses a bad first address before any WinHTTP handle exists; the loop below does the
        // same for each redirect.
        if (auto checked = check_https_address(url, limits_.what); !checked) return checked;
        // The proxy as Windows is set up for it (automatic configuration
        // included, from Windows 8.1), else the one WinHTTP was given.
        session_.reset(::WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session_) {
            session_.reset(::WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
        }
        if (!session_) return failure(::GetLastError());
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        // Setting an unknown protocol bit makes the whole call fail, so the option is set again
        // without it.
        if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
            ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        }
        // The connect limit applies to resolving the name and to connecting, each on its own; the
        // stall limit applies to sending and receiving. limit_next_wait() later narrows the
        // receiving part for each request.
        const int connect_ms = milliseconds(limits_.connect);
        const int stall_ms = milliseconds(limits_.stall);
        ::WinHttpSetTimeouts(session_.get(), connect_ms, connect_ms, stall_ms, stall_ms);

        std::string address = url;
        // The count is tested after the fetch, so a body that arrives on the last permitted hop is
        // still accepted. With a limit of 5, hops 0 to 5 make six requests, and a redirect from
        // the sixth is an error.
        for (long hop = 0;; ++hop) {
            auto next = fetch(address);
            if (!next) return next.error();
            // Two layers: an error in the Result ends the transfer as failed, while a Result
            // holding an empty optional means the body has been delivered.
            if (!*next) return {};
            if (hop == max_redirects) {
                return transport_error("the server redirected " + what_ + " more than " +
                                       std::to_string(max_redirects) + " times, which is refused");
            }
            if (!check_https_address(**next, limits_.what)) {
                return transport_error("the server redirected " + what_ + " to " + **next +
                                       ", but only https:// addresses are accepted");
            }
            address = std::move(**next);
        }
    }

private:
    static int milliseconds(std::chrono::seconds limit) {
        // Multiplied in a wide type and capped at the largest int, so a very long limit doesn't
        // turn negative; 30 s gives 30000.
        return static_cast<int>(std::min<long long>(limit.count() * 1000, 0x7fffffff));
    }

    Error failure(DWORD error) const {
        // Comes first because stopping closes the request handle, and the waiting call then fails
        // with an error that says nothing of the cancellation.
        if (transfer_.stop.stop_requested()) return Error{ErrorKind::Cancelled, "the update was cancelled"};
        // Wine reports a receive timeout as the socket's own error.
        if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) {
            // The same timeout code serves both limits; the time elapsed tells whether the total
            // ran out or the server merely fell silent.
            if (std::chrono::steady_clock::now() - started_ >= limits_.total) {
                return transport_error("the update server did not deliver " + what_ + " in time");
            }
            return transport_error("the update server stopped sending " + what_ + " for " +
                                   std::to_string(limits_.stall.count()) + " s");
        }
        if (is_certificate_error(error)) {
            return transport_error("the update server's certificate could not be verified (" +
                                   winhttp_error_text(error) + ")");
        }
        return transport_error("the update server could not be reached (" + winhttp_error_text(error) + ")");
    }

    // The wait for the next bytes: the stall limit, or less when the total
    // limit comes first.
    bool limit_next_wait(HINTERNET request) const {
        const auto left = limits_.total - (std::chrono::steady_clock::now() - started_);
        // The caller answers false with failure(ERROR_WINHTTP_TIMEOUT), which finds the total used
        // up and words the message accordingly.
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // With a total of 600 s, 590 s gone and a stall limit of 30 s, the next wait is 10 s.
        const auto wait = std::min<std::chrono::steady_clock::duration>(left, limits_.stall);
        // Less than a millisecond left would round down to 0, which WinHTTP takes as no timeout,
        // so the wait is at least 1.
        DWORD wait_ms = static_cast<DWORD>(
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait_ms, sizeof wait_ms);
        ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait_ms, sizeof wait_ms);
        return true;
    }

    // One hop: the address it redirects to, or nothing once the body is in.
    Result<std::optional<std::string>> fetch(const std::string& address) {
        // Has to stay alive while parts is in use, since WinHttpCrackUrl sets pointers into this
        // string.
        const std::wstring wide_address = wide(address);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A length of -1 with a null pointer asks for the position and length of that component
        // instead of a copy. The pieces aren't terminated, so the strings below are built with
        // their lengths.
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!::WinHttpCrackUrl(wide_address.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
            return transport_error("the address of " + what_ + " is not a valid address: " + address);
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        // Nothing is sent yet; the network is first used by WinHttpSendRequest. Declared before
        // the request, so the request handle is closed first.
        const InternetHandle connection(::WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
        if (!connection) return failure(::GetLastError());
        StoppableRequest request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                      WINHTTP_FLAG_SECURE));
        if (!request.get()) return failure(::GetLastError());
        // Declared after request, so it is destroyed first; its destructor waits for a callback
        // running on another thread, which therefore never touches a destroyed request. If a stop
        // was already requested, the callback runs right here, and the next line returns.
        const std::stop_callback on_stop(transfer_.stop, [&request] { request.close(); });
        if (transfer_.stop.stop_requested()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);

        // Without this WinHTTP would follow a redirect itself, and run() would get no chance to
        // check the new address.
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
        // Lets an unknown root through the handshake, which is acceptable only together with
        // check_chain_ends_at() below; the two must stay paired.
        if (limits_.test_authority) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        if (!limit_next_wait(request.get())) return failure(ERROR_WINHTTP_TIMEOUT);
        // The second call runs only if the first succeeded, and it waits until the response
        // headers are in.
        if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !::WinHttpReceiveResponse(request.get(), nullptr)) {
            return failure(::GetLastError());
        }
        // The server's certificate is available only after the handshake. This stands before the
        // status and body are read, so nothing from a refused server reaches the sink.
        if (limits_.test_authority) {
            if (auto trusted = check_chain_ends_at(*limits_.test_authority, request.get(), host); !trusted) {
                return trusted.error();
            }
        }

        DWORD status = 0;
        DWORD size = sizeof status;
        // The number flag makes WinHTTP write the status as a DWORD instead of text.
        if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return failure(::GetLastError());
        }
        // Only these codes lead to another hop; other 3xx answers, such as 304, fall through to
        // the error for anything but 200.
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const auto location = header(request.get(), WINHTTP_QUERY_LOCATION);
            if (!location) return transport_error("the server redirected " + what_ + " without saying where");
            boost::urls::url target;
            const auto base = boost::urls::parse_uri(address);
            const std::string location_text = utf8(*location);  // the view below points into it
            const auto reference = boost::urls::parse_uri_reference(location_text);
            if (!base || !reference || !boost::urls::resolve(*base, *reference, target)) {
                return transport_error("the server redirected " + what_ + " to an invalid address");
            }
            // Copied out because target is local. The scheme isn't tested here; run() does that
            // before the next request.
            return std::optional<std::string>(std::string(target.buffer()));
        }
        if (status != 200) {
            return transport_error("the update server answered " + std::to_string(status) + " for " + what_);
        }

        if (const auto length = header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
            try {
                // stoull throws both on text that isn't a number and on one too large for the
                // type; either becomes an error.
                transfer_.announced = std::stoull(utf8(*length));
            } catch (const std::exception&) {
                return transport_error("the update server announced an invalid length for " + what_);
            }
            // Refuses a body that is too large before reading it. receive() counts again, since
            // the length may be missing.
            if (*transfer_.announced > transfer_.max_bytes) return too_large();
        }
        return receive(request.get());
    }

    Error too_large() const {
        return transport_error(what_ + " is larger than " + size_text(transfer_.max_bytes) + ", which is refused");
    }

    Result<std::optional<std::string>> receive(HINTERNET request) {
        std::vector<char> buffer(read_size);
        for (;;) {
            // Set anew before each read, because the time left of the total shrinks as the body
            // arrives.
            if (!limit_next_wait(request)) return failure(ERROR_WINHTTP_TIMEOUT);
            DWORD read = 0;
            if (!::WinHttpReadData(request, buffer.data(), read_size, &read)) return failure(::GetLastError());
            // A stop may come just as a read succeeds; those bytes are dropped and not passed on.
            if (transfer_.stop.stop_requested()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
            if (read == 0) break;
            // Compared by subtraction so that no sum can overflow; received never exceeds
            // max_bytes after this test. With 100 allowed and 90 received, a read of 11 is refused
            // before the sink sees it.
            if (read > transfer_.max_bytes - transfer_.received) return too_large();
            // errno is read straight after the sink has failed, before another call can change it.
            if (!transfer_.sink(buffer.data(), read)) {
                return transport_error(what_ + " could not be saved: " + std::strerror(errno));
            }
            transfer_.received += read;
            // An exception from the progress listener becomes an ordinary error and ends the
            // transfer.
            try {
                transfer_.report(false);
            } catch (...) {
                return transport_error(what_ + " was stopped: its progress listener failed");
            }
        }
        // A read of zero bytes also ends a body that was cut short. Without an announced length
        // that can't be told apart here.
        if (transfer_.announced && transfer_.received != *transfer_.announced) {
            return transport_error("the update server closed the connection before all of " + what_ + " arrived");
        }
        // The final report goes out only after the length has been checked, so a short body is
        // never reported as finished.
        transfer_.report(true);
        return std::optional<std::string>();
    }

    const Limits& limits_;
    Transfer& transfer_;
    const std::string what_;
    // A steady clock, so that a change of the system time neither shortens nor extends the limits.
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // Outlives the connection and request handles made from it, which are local to fetch().
    InternetHandle session_;
};

}  // namespace

Result<> transfer(const std::string& url, const Limits& limits, Delivery delivery) {
    Transfer transfer;
    // Fills only the Delivery part; announced stays empty until a response gives a length.
    static_cast<Delivery&>(transfer) = std::move(delivery);
    // The Session exists for this expression only, so the two objects it refers to outlive it.
    return Session(limits, transfer).run(url);
}

}  // namespace orvanta::updater::transport
