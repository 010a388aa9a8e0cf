/*
 * Accepts TCP connections and runs each as a chain of asynchronous steps: read a request, call the
 * handler, write its reply, then read again or close. No loop object owns these chains; each
 * pending operation holds a shared_ptr to its connection or accept loop, which is destroyed once
 * nothing is pending. open_gateway has to succeed before serve_http is called, and nothing moves
 * until the io_context runs. Handlers run directly on that context's thread, so a slow one holds
 * up the other connections.
 */
#include "server_runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace orvanta::serve {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Long enough for any real client, short enough that abandoned keep-alive
// connections do not pile up.
constexpr auto idle_timeout = std::chrono::seconds(60);
// 1,048,576 bytes. A larger body makes the read fail, and on_read then closes the connection
// without an answer.
constexpr std::size_t request_body_limit = 1 << 20;

// Raised and lowered by Session's constructor and destructor; atomic, so open_connections() may be
// called from any thread.
std::atomic<std::uint64_t> connections{0};

bool status_without_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// One client connection. Buffers, parser and reply are members because asynchronous operations use
// them after the function that started them has returned.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Handler> handler)
        : stream_(std::move(socket)), handler_(std::move(handler)), delay_(stream_.get_executor()) {
        ++connections;
    }
    ~Session() { --connections; }
    // A copy would lower the connection count on destruction without ever having raised it.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void start() { read(); }

private:
    void read() {
        // A parser takes one message, so each request gets a new one. buffer_ is kept: it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(request_body_limit);
        stream_.expires_after(idle_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec) {
            // End of stream, idle timeout or a malformed request: just let go.
            close();
            return;
        }
        Request request = parser_->release();
        // The request is a local that dies with this call, so a handler must not keep references
        // into it.
        Reply reply = (*handler_)(request);
        // Raw bytes win over the response, and this branch returns before the delay is looked at,
        // so a delay has no effect on them.
        if (reply.raw) {
            raw_ = std::move(*reply.raw);
            asio::async_write(stream_, asio::buffer(raw_),
                              [self = shared_from_this(), close = reply.close_after_raw](error_code ec, std::size_t) {
                                  if (ec || close) self->close();
                                  else self->hold();
                              });
            return;
        }
        response_ = std::move(reply.response);
        if (request.method() == http::verb::head) {
            // Keep the length header the GET would have had, send no body.
            response_.body().clear();
        }
        // The wait is a timer, not a sleep, and write() sets a new deadline afterwards, so the
        // delay does not eat into the 60 seconds for sending.
        if (reply.delay.count() > 0) {
            delay_.expires_after(reply.delay);
            delay_.async_wait([self = shared_from_this()](error_code wait_ec) {
                if (!wait_ec) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        stream_.expires_after(idle_timeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_write(ec); });
    }

    // The next read starts only after the reply is out, so requests sent back to back are answered
    // one at a time and in order.
    void on_write(error_code ec) {
        if (ec || !response_.keep_alive()) {
            close();
            return;
        }
        read();
    }

    // Reads and drops whatever comes until the client closes the connection.
    void hold() {
        // Each read renews the deadline: a client that keeps sending stays connected, one silent
        // for 60 seconds is closed.
        stream_.expires_after(idle_timeout);
        stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) self->close();
            else self->hold();
        });
    }

    // Starts no new operation, so the Session goes away when the last handler holding it finishes.
    // The shutdown error is ignored because the peer may already be gone.
    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const Handler> handler_;
    asio::steady_timer delay_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    std::string raw_;
    std::array<char, 4096> discard_;
};

// Keeps one accept pending at a time. It refers to the caller's acceptor without owning it, so
// that acceptor has to outlive the loop.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_socket)
        : acceptor_(acceptor), on_socket_(std::move(on_socket)), backoff_(acceptor.get_executor()) {}

    void accept() {
        acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
            // The acceptor was closed or cancelled; returning without a new accept ends the loop
            // and frees this object.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                self->on_socket_(std::move(socket));
                self->accept();
                return;
            }
            // Usually out of descriptors; retrying at once would spin.
            self->backoff_.expires_after(std::chrono::milliseconds(50));
            self->backoff_.async_wait([self](error_code wait_ec) {
                if (!wait_ec) self->accept();
            });
        });
    }

private:
    tcp::acceptor& acceptor_;
    std::function<void(tcp::socket)> on_socket_;
    asio::steady_timer backoff_;
};

}  // namespace

// Text and newline go out in one fwrite, so lines printed from the helper threads and the main
// thread do not mix.
void print_line(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each step runs only if the one before it succeeded, and the options come before bind because
// they decide whether bind may take the port.
int open_gateway(tcp::acceptor& acceptor, error_code& error) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(gateway_host), gateway_port);
    acceptor.open(endpoint.protocol(), error);
    if (error) return 1;
    if (error = set_gateway_options(acceptor); error) return 1;
    acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return 0;
    return error == asio::error::address_in_use ? 2 : 1;
}

void accept_forever(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_socket) {
    std::make_shared<Acceptor>(acceptor, std::move(on_socket))->accept();
}

// All sessions share one handler, which lives until the last of them and the accept loop are gone.
void serve_http(tcp::acceptor& acceptor, Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    accept_forever(acceptor,
                   [shared](tcp::socket socket) { std::make_shared<Session>(std::move(socket), shared)->start(); });
}

std::uint64_t open_connections() { return connections.load(); }

Response make_response(const Request& request, unsigned status, std::string body, std::string_view content_type) {
    Response response;
    response.version(request.version());
    response.result(status);
    // Needs the version set first: what keep-alive means in the headers differs between HTTP/1.0
    // and 1.1.
    response.keep_alive(request.keep_alive());
    response.set(http::field::server, "orvanta-server");
    if (status_without_body(status)) {
        // These statuses end at the header: no body, no length.
        return response;
    }
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    // Takes the length from the body, so it has to follow the assignment: "ok\n" gives 3.
    response.prepare_payload();
    return response;
}

// Without a '?', find returns npos and substr keeps the whole target. The result points into
// target and must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// "/a?" and "/a" both give an empty view.
std::string_view query_of(std::string_view target) {
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

}  // namespace orvanta::serve
