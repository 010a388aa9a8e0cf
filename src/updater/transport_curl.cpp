// The transport on Linux: libcurl, with the system's certificate store.
#include "updater/transport.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace orvanta::updater::transport {
namespace {

constexpr std::string_view user_agent = "Orvanta-updater";

Error transport_error(std::string reason) { return {ErrorKind::Transport, std::move(reason)}; }

// Must run before the first easy handle is created. call_once makes concurrent first transfers
// wait until the initialisation has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer : Delivery {
    // The flags record why a callback ended the transfer, since libcurl's result code alone can't
    // tell perform.
    bool too_large = false;
    bool stalled = false;
    std::chrono::steady_clock::duration stall_limit{};
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool sink_failed = false;
    bool listener_failed = false;
    int sink_errno = 0;
    // Borrowed from the handle that perform owns, and valid only while perform runs.
    CURL* easy = nullptr;

    std::optional<std::uint64_t> announced_total() const {
        // libcurl reports -1 when the server announced no length, which becomes an unknown total.
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(length);
    }

    // Hides Delivery::report and fills in the total from the response.
    void report(bool final) { Delivery::report(final, announced_total()); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.stop.stop_requested()) return CURL_WRITEFUNC_ERROR;
    // Written as a subtraction because received never exceeds max_bytes, so it can't wrap. With a
    // limit of 1000 and 900 received, 100 more bytes pass and 101 are refused. This also catches
    // bodies whose length was never announced.
    if (bytes > transfer.max_bytes - transfer.received) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer.sink(data, bytes)) {
        transfer.sink_failed = true;
        // Saved at once, because later calls may overwrite errno before perform builds its
        // message.
        transfer.sink_errno = errno;
        return CURL_WRITEFUNC_ERROR;
    }
    // Counted only after the sink has accepted the bytes, so progress reports what was stored.
    transfer.received += bytes;
    transfer.last_data = std::chrono::steady_clock::now();
    try {
        transfer.report(false);
    } catch (...) {
        // Nothing may unwind through libcurl; a failing listener ends the transfer.
        transfer.listener_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// Called often during a transfer and about once a second while idle: how a
// stop request reaches a transfer that is waiting for the server, and where a
// silent server is caught. (libcurl's own low-speed limit averages over several
// seconds, so a server that sent a little and then fell silent would be given
// that much longer.)
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop.stop_requested()) return 1;
    // The clock starts in perform and restarts with each piece of the body, so connecting,
    // redirects and waiting for the first byte count towards the stall limit too.
    if (std::chrono::steady_clock::now() - transfer.last_data >= transfer.stall_limit) {
        transfer.stalled = true;
        // A nonzero result makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

Result<> perform(const std::string& url, const Limits& limits, Transfer& transfer) {
    // Refuses a bad address before the network library is touched.
    if (auto checked = check_https_address(url, limits.what); !checked) return checked;
    global_init();
    // Releases the handle on each return path below.
    EasyHandle handle(curl_easy_init());
    if (!handle) return transport_error("the network library could not be initialised");
    CURL* easy = handle.get();
    transfer.easy = easy;
    transfer.stall_limit = limits.stall;
    transfer.last_data = std::chrono::steady_clock::now();
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // check_https_address sees only the first address, so libcurl has to hold redirect targets to
    // https itself.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 is the value that requires the certificate to match the host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (limits.test_authority) {
        // Only this authority: neither the system's bundle nor its folder.
        curl_easy_setopt(easy, CURLOPT_CAINFO, limits.test_authority->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // safe on worker threads
    // Turns statuses from 400 up into CURLE_HTTP_RETURNED_ERROR, so an error page's body doesn't
    // reach the sink.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // libcurl copies string options, so a temporary will do. The error buffer below is not copied
    // and must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    // libcurl takes a long in milliseconds, so a limit of 30 s is passed as 30000.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count() * 1000));
    // Ends the transfer early when the announced length is already too large. on_body enforces the
    // same limit on what really arrives.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default. Without this, on_progress would not run, and a stop
    // request or a silent server would go unnoticed while no data arrives.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(easy);
    // The buffer stays empty when libcurl has no details to add, so the code's general description
    // stands in.
    const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    const std::string what(limits.what);

    // The callbacks' reasons are examined before the code, because their aborts surface as general
    // write or callback errors that would otherwise read as an unreachable server. Cancellation
    // comes first, and wins even if the transfer finished just before the stop was seen.
    if (transfer.stop.stop_requested()) return Error{ErrorKind::Cancelled, "the update was cancelled"};
    if (transfer.stalled) {
        return transport_error("the update server stopped sending " + what + " for " +
                               std::to_string(limits.stall.count()) + " s");
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return transport_error(what + " is larger than " + size_text(limits.max_bytes) + ", which is refused");
    }
    if (transfer.listener_failed) return transport_error(what + " was stopped: its progress listener failed");
    if (transfer.sink_failed) {
        return transport_error(what + " could not be saved: " + std::strerror(transfer.sink_errno));
    }
    switch (code) {
    case CURLE_OK: break;
    case CURLE_UNSUPPORTED_PROTOCOL: {
        char* target = nullptr;
        // The string belongs to the handle and may be null, so it is tested and copied into the
        // message while the handle exists.
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
        return transport_error("the server redirected " + what + " to " +
                               (target ? std::string(target) : "an address") +
                               ", but only https:// addresses are accepted");
    }
    case CURLE_TOO_MANY_REDIRECTS:
        return transport_error("the server redirected " + what + " more than " + std::to_string(max_redirects) +
                               " times, which is refused");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return transport_error("the update server's certificate could not be verified (" + detail + ")");
    case CURLE_OPERATION_TIMEDOUT:
        return transport_error("the update server did not deliver " + what + " in time (" + detail + ")");
    case CURLE_HTTP_RETURNED_ERROR: {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return transport_error("the update server answered " + std::to_string(status) + " for " + what);
    }
    default: return transport_error("the update server could not be reached (" + detail + ")");
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // CURLOPT_FAILONERROR lets statuses below 400 through. Answers such as 204 or 304 don't carry
    // the requested body, so anything but 200 is refused.
    if (status != 200) {
        return transport_error("the update server answered " + std::to_string(status) + " for " + what);
    }
    // Comes after the status check, so a listener gets the closing report only for a successful
    // transfer.
    transfer.report(true);
    return {};
}

}  // namespace

Result<> transfer(const std::string& url, const Limits& limits, Delivery delivery) {
    Transfer transfer;
    // Assigns just the Delivery part, and Transfer's own fields keep their initial values. The
    // object lives in this frame, so the pointers given to libcurl stay valid throughout perform.
    static_cast<Delivery&>(transfer) = std::move(delivery);
    return perform(url, limits, transfer);
}

}  // namespace orvanta::updater::transport
