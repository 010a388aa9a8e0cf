#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "readiness/gateway.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::readiness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Room for the longest head a real server sends (large cookies, many
// security headers), bounded so that a babbling listener cannot fill memory.
constexpr std::uint32_t health_head_limit = 1 << 20;

// One GET of the health endpoint, bounded as a whole (connect, send, response
// head) by HEALTH_PROBE_TIMEOUT. True for any 2xx; the body is never read, so
// whatever size it declares does not matter.
asio::awaitable<bool> probe_health() {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(HEALTH_PROBE_TIMEOUT);
    try {
        const HealthEndpoint& health = health_endpoint();
        const asio::ip::tcp::endpoint gateway(asio::ip::make_address(health.host), health.port);
        co_await stream.async_connect(gateway, asio::use_awaitable);
        http::request<http::empty_body> request(http::verb::get, health.target, 11);
        request.set(http::field::host, health.authority);
        request.set(http::field::accept, "*/*");
        co_await http::async_write(stream, request, asio::use_awaitable);
        beast::flat_buffer buffer;
        // Interim answers (100 Continue, 103 Early Hints) precede the real one.
        for (;;) {
            http::response_parser<http::empty_body> head;
            head.header_limit(health_head_limit);
            head.body_limit(boost::none);
            co_await http::async_read_header(stream, buffer, head, asio::use_awaitable);
            const unsigned status = head.get().result_int();
            if (status >= 100 && status <= 199) continue;
            co_return status >= 200 && status <= 299;
        }
    } catch (const boost::system::system_error&) {
        co_return false;  // refused, reset, timed out, not HTTP: not ready yet
    }
}

void switch_to_gateway(const shell::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return;
    if (auto navigated = window->navigate(std::string(GATEWAY_URL) + "/"); !navigated)
        shell::diagnostics().warn("Failed to navigate to gateway URL: {}", navigated.error().message);
    (void)window->show();
    (void)window->set_focus();
}

asio::awaitable<void> wait_for_gateway(shell::AppHandle app, ListenerCheck owns_gateway_listener) {
    const auto deadline = Clock::now() + READINESS_DEADLINE;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (Clock::now() < deadline) {
        // Anyone may hold the port before our server does; only an answer
        // that can have come from our server's own socket means it is up.
        if (co_await probe_health() && owns_gateway_listener && owns_gateway_listener(GATEWAY_PORT)) {
            switch_to_gateway(app);
            co_return;
        }
        pause.expires_after(READINESS_POLL_INTERVAL);
        co_await pause.async_wait(asio::use_awaitable);
    }
    app.show_error_message(not_started_title(), not_started_message());
    app.request_exit(1);
}

}  // namespace

const HealthEndpoint& health_endpoint() {
    static const HealthEndpoint endpoint = [] {
        const auto url = boost::urls::parse_absolute_uri(GATEWAY_HEALTH_URL).value();
        return HealthEndpoint{
            .host = url.host_address(),
            .port = url.port_number(),
            .authority = std::string(url.encoded_host_and_port()),
            .target = std::string(url.encoded_target()),
        };
    }();
    return endpoint;
}

std::string not_started_title() { return "Server didn't start"; }

std::string not_started_message() {
    return "The embedded Orvanta server didn't come up within " + std::to_string(READINESS_DEADLINE.count()) +
           " seconds. Please relaunch the app.";
}

void start_wait_for_gateway(const shell::AppHandle& app, ListenerCheck owns_gateway_listener) {
    asio::co_spawn(app.tasks(), wait_for_gateway(app, std::move(owns_gateway_listener)),
                   [](std::exception_ptr error) { shell::record_task_failure("wait_for_gateway", error); });
}

}  // namespace orvanta::readiness
