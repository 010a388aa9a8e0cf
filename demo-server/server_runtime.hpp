// What every server the app can start has in common: the loopback gateway
// socket, an asynchronous HTTP/1.1 loop, and the lifetime rules (end of
// standard input, SIGTERM/SIGINT). The bundled server and the integration-test
// fixture both build on it, so the fixture cannot drift from the real thing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::serve {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The app probes exactly this address; binding anything wider would expose
// the server to the local network.
inline constexpr std::string_view gateway_host = "127.0.0.1";
inline constexpr unsigned short gateway_port = 4890;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Reply {
    Response response;
    // Answer only after this long; a timer, so other connections carry on.
    std::chrono::milliseconds delay{0};
    // Bytes sent as they are instead of the response, after which the
    // connection stays open, silent, until the client goes: for clients that
    // must cope with answers no well-behaved server gives.
    std::optional<std::string> raw{};
    // With `raw`: close the connection once it is sent instead, as a server
    // that breaks off in the middle of an answer does.
    bool close_after_raw = false;
};

// Called on the io_context thread for every complete request.
using Handler = std::function<Reply(const Request&)>;

// Line-buffered stdout (it is a pipe, and the app shows lines as they come)
// and, where there are signals, SIGPIPE ignored, so a vanished reader only
// makes writes fail. Paths in the functions below are UTF-8.
void init_process();

// Flushes stdio and ends the process at once. Helper threads may still sit in
// read() or sigwait(), so running static destructors would be unsafe.
[[noreturn]] void finish(int code);

// Writes one line (a newline is appended) and flushes it.
void print_line(std::FILE* stream, std::string_view text);

// Writes every byte to descriptor 1 or 2 (or any other on Linux), retrying
// short writes. False when the reader has gone away.
bool write_all(int fd, std::string_view bytes);

// Readers never see a half-written file: write a sibling, then rename.
bool write_file_atomically(const std::string& path, std::string_view content);

// Appends text + "\n" with a single appending write.
bool append_line(const std::string& path, std::string_view text);

// Milliseconds on CLOCK_MONOTONIC (std::chrono::steady_clock on Linux).
std::int64_t monotonic_ms();

// Linux only (Windows has no such signals for a windowless process; there
// it does nothing): blocks SIGTERM and SIGINT in the calling thread and in every thread created
// afterwards, and takes them on a dedicated thread instead: on_stop receives
// the signal's name, then the process ends with code 0. Call it before
// starting other threads.
void stop_on_termination_signals(std::function<void(std::string_view)> on_stop);

// Reads and discards standard input on a dedicated thread. The app holds the
// other end and never writes, so end of file means the app is gone: on_eof
// runs, then the process ends with code 0.
void stop_at_stdin_eof(std::function<void()> on_eof);

// The socket options the gateway is bound with on this system.
boost::system::error_code set_gateway_options(tcp::acceptor& acceptor);

// Our own process id.
long process_id();

// Opens, binds and listens on 127.0.0.1:4890. Returns 0 on success, else the
// exit code the server should end with: 2 when the port is taken, 1 otherwise.
int open_gateway(tcp::acceptor& acceptor, boost::system::error_code& error);

// Accepts connections for ever and hands each socket over.
void accept_forever(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_socket);

// Accepts connections and answers their requests (keep-alive included).
void serve_http(tcp::acceptor& acceptor, Handler handler);

// Connections currently served by serve_http.
std::uint64_t open_connections();

// A response matching the request's version and keep-alive wish, with its
// length set. Statuses that must not carry a body get none.
Response make_response(const Request& request, unsigned status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

// "/a/b?x=1" -> "/a/b" and "x=1".
std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);

}  // namespace orvanta::serve
