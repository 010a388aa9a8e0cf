// orvanta-server: the local web server the Orvanta app starts and shows.
//
// It serves a status page on http://127.0.0.1:4890/, answers /health once it
// listens, and never outlives the app: the app holds our standard input open
// without writing, so end of file there means the app is gone.
#include "server_runtime.hpp"
#include "status_page.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>


namespace {

using namespace orvanta;
using serve::Reply;
using serve::Request;

// Set before main() runs, and a std::string because the start line concatenates it and both
// renderers take one.
const std::string version = ORVANTA_VERSION;

class StatusSite {
public:
    StatusSite() : started_ms_(serve::monotonic_ms()) {}

    // Counts first and routes second, so 404 and 405 answers are counted too, and a page shows a
    // number that includes its own request: the first one ever reads 1.
    Reply handle(const Request& request) {
        ++requests_;
        // The query is cut off before matching, so "/health?x=1" is still "/health".
        const auto path = serve::path_of(request.target());
        const bool readable = request.method() == serve::http::verb::get || request.method() == serve::http::verb::head;

        // Unknown paths skip the method check: a POST to "/nope" gets 404, a POST to "/" gets 405.
        if (path == "/health" || path == "/" || path == "/api/status") {
            if (!readable) {
                auto response = serve::make_response(request, 405, "method not allowed\n");
                response.set(serve::http::field::allow, "GET, HEAD");
                return {std::move(response)};
            }
        }
        if (path == "/health") {
            return {serve::make_response(request, 200, "ok\n")};
        }
        if (path == "/") {
            auto response = serve::make_response(request, 200, demo::render_status_page(status(), version),
                                                 "text/html; charset=utf-8");
            response.set(serve::http::field::cache_control, "no-store");
            return {std::move(response)};
        }
        if (path == "/api/status") {
            auto response =
                serve::make_response(request, 200, demo::render_status_json(status(), version), "application/json");
            response.set(serve::http::field::cache_control, "no-store");
            return {std::move(response)};
        }
        return {serve::make_response(request, 404, "not found\n")};
    }

private:
    // Uptime is the difference of two monotonic readings, so setting the wall clock does not
    // disturb it: started at 5000, asked at 12500, gives 7500.
    demo::Status status() const {
        return {serve::process_id(), serve::monotonic_ms() - started_ms_, requests_,
                serve::open_connections()};
    }

    std::int64_t started_ms_;
    std::uint64_t requests_ = 0;  // only touched on the io_context thread
};

}  // namespace

int main() {
    serve::init_process();
    // Has to come before stop_at_stdin_eof, which starts a thread: that thread inherits the
    // blocked signals, and otherwise SIGTERM could end the process there without the stopping
    // line.
    serve::stop_on_termination_signals([](std::string_view signal) {
        serve::print_line(stdout, "orvanta-server stopping (" + std::string(signal) + ")");
    });
    serve::stop_at_stdin_eof([] { serve::print_line(stdout, "orvanta-server stopping (standard input closed)"); });

    serve::print_line(stdout, "orvanta-server " + version + " starting, pid " + std::to_string(serve::process_id()));

    // One thread runs this context, so handlers never overlap and StatusSite needs no lock.
    serve::asio::io_context io{1};
    serve::tcp::acceptor acceptor{io};
    boost::system::error_code error;
    if (int code = serve::open_gateway(acceptor, error); code != 0) {
        serve::print_line(stderr, "orvanta-server: cannot listen on 127.0.0.1:" + std::to_string(serve::gateway_port) +
                                      ": " + error.message());
        serve::finish(code);
    }

    // Captured by reference below, which holds because main never returns: finish() ends the
    // process while this frame still exists.
    StatusSite site;
    serve::serve_http(acceptor, [&site](const Request& request) { return site.handle(request); });

    // Printed after listen() has succeeded, so whoever waits for this line can connect at once.
    serve::print_line(stdout, "orvanta-server listening on http://127.0.0.1:" + std::to_string(serve::gateway_port));
    serve::print_line(stderr, "orvanta-server: notice: this server ends when the app that started it closes");

    io.run();
    serve::finish(0);
}
