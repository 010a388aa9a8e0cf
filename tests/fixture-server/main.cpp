// fixture-server: stands in for orvanta-server in the app's integration tests.
//
// It keeps the server's rules (127.0.0.1:4890 only; exit 2 when the port is
// taken, 1 on any other start-up failure, 0 at end of standard input or on
// SIGTERM/SIGINT) and lets each test choose misbehaviour through environment
// variables inherited from the app. Absent variables mean a plain healthy
// server. A malformed value makes it exit 1 with a message on stderr.
//
// Start-up, in this order:
//   FIXTURE_PID_FILE=path        write our pid ("1234\n") there, atomically.
//   FIXTURE_START_LOG=path       append our pid as one line there (one line
//                                per server started, for counting them).
//   FIXTURE_ENV_FILE=path        write {"PATH": str|null, "PATH_set": bool,
//                                "cwd": str, "argv": [...], "pid": n,
//                                "env": {name: value}, "fds": [n, ...]} there,
//                                atomically; "fds" are the descriptors open
//                                at start (from /proc/self/fd).
//   FIXTURE_GRANDCHILD=1         fork a child that keeps our stdout/stderr,
//                                stays in our process group and sleeps 600 s;
//   FIXTURE_GRANDCHILD_PID_FILE  it writes its pid there first.
//   FIXTURE_BREAKAWAY=path       (Windows) start a helper out of our job with
//                                CREATE_BREAKAWAY_FROM_JOB, sharing none of
//                                our handles, as a server opens a program for
//                                the user; it writes its pid there and sleeps
//                                600 s. Exit 1 when the start is refused.
//   FIXTURE_RUN=command          (Linux) run this shell command and wait for
//                                it (exit 1 when it fails), as a server
//                                asks the session to open a program.
//   FIXTURE_DESCENDANTS=path     start two descendants that leave our group
//                                and session, as helpers that detach do: a
//                                child that calls setsid() (it keeps our
//                                stdout/stderr), and a daemon (fork, setsid,
//                                fork; the middle process exits at once; the
//                                daemon's standard streams are /dev/null).
//                                Each appends "setsid <pid>" or "daemon <pid>"
//                                as a line to path, ignores SIGHUP, SIGINT and
//   FIXTURE_DESCENDANT_LIFE_MS=n SIGTERM, and exits 0 after n ms (default
//                                600000).
//   FIXTURE_STDOUT_HEX=hex       these raw bytes to stdout, one write(2),
//   FIXTURE_STDERR_HEX=hex       then these to stderr; before anything else.
//   FIXTURE_STDOUT_CHUNKS=h1,h2  each chunk to stdout with its own write(2),
//   FIXTURE_CHUNK_DELAY_MS=n     sleeping n ms (default 100) between chunks.
//   FIXTURE_LONG_LINE=n          one stdout line of n 'x' plus "\n".
//   FIXTURE_OUTPUT_AFTER_MS=n    write the output below n ms after our start
//                                instead, from a thread of its own, while
//                                serving (its fate, if any, still waits for
//                                FIXTURE_EXIT_AFTER_MS after the start-up).
//   FIXTURE_STDOUT_FILES=a*n,b   the bytes of file a, n times over, then those
//                                of b (a count of 1 may be left out), to stdout
//                                in large writes.
//   FIXTURE_FLOOD=n              lines "line 000001\n".."line <n>\n" to stdout
//                                in large writes, as fast as the reader takes.
//   FIXTURE_FLOOD_REPORT=path    after the flood, write there (atomically)
//                                "start_ms=S\nend_ms=E\nlongest_write_ms=L\n":
//                                steady_clock ms when the flood began and
//                                ended, and the longest any one write(2) of it
//                                kept us waiting (the reader holding back).
//   FIXTURE_CLOSE_STDOUT=1       then close standard output (the reader sees
//                                its end while we run on).
//   FIXTURE_EXIT_CODE=n          exit with code n, and/or
//   FIXTURE_SIGNAL=n             raise signal n on ourselves (default action,
//                                no core file), FIXTURE_EXIT_AFTER_MS=m (default
//                                0) after this point. With m = 0 that happens
//                                before listening. A signal goes first; the
//                                exit code applies if the process survives it.
//   FIXTURE_LISTEN_DELAY_MS=n    wait n ms before binding the port.
//   FIXTURE_NOT_DUMPABLE=1       prctl(PR_SET_DUMPABLE, 0), as a hardened
//                                server does: our /proc/<pid>/fd is then
//                                closed to anyone without CAP_SYS_PTRACE.
//   FIXTURE_LISTEN_IN_CHILD=1    leave listening and serving to a child
//                                process of ours (which dies with us); we
//                                wait for it and end with its exit code.
//   then listen, and print "fixture-server listening" on stdout.
//   FIXTURE_QUIET=1              print nothing of our own (no start or stop
//                                lines): only the bytes requested above.
//   FIXTURE_IGNORE_STDIN=1       do not exit at end of standard input.
//
// Serving:
//   /health                      200 "ok", unless
//   FIXTURE_HEALTH=503,503,200   successive /health requests get these
//                                statuses; the last one repeats.
//   FIXTURE_HEALTH_DELAY_MS=n    answer each /health n ms late (timer-based:
//                                other connections are served meanwhile).
//   FIXTURE_HEALTH_OK_AFTER_MS=n /health answers 503 until n ms after our
//                                start and 200 from then on; a request that
//                                arrives less than 450 ms before that moment
//                                is held and answered 200 exactly then (a
//                                probe sent before a deadline, answered after
//                                it). Overrides FIXTURE_HEALTH and its delay.
//   FIXTURE_HEALTH_RAW_FILE=path /health gets the bytes of this file as
//                                they are (a whole answer, or the start of
//                                one), then nothing more while the client
//                                keeps the connection open. Overrides the
//                                variables above; the health log says "raw".
//   FIXTURE_HEALTH_LOG=path      append "<steady_clock ms> <status>" per
//                                /health request, when it arrives.
//   FIXTURE_SILENT=1             accept connections, keep them open, never
//                                read or answer; the health log then gets
//                                "<ms> accepted" per connection.
//   FIXTURE_FORWARD_TO=port      relay every connection, both ways, to
//                                127.0.0.1:port (a server of the test's that
//                                plays the gateway in our place); nothing
//                                below is served then.
//   /                            the "Fixture gateway" page: it tries to
//                                fetch and to frame orvanta://localhost/splash.html
//                                and reports each outcome with GET /report.
//   /report?query                append the query string as one line to
//   FIXTURE_REPORT_FILE=path     this file; answers 204. Lines the page sends:
//                                  page=loaded   (its script runs)
//                                  page=finished (its load event)
//                                  fetch=ok&status=N&length=N
//                                  fetch=error&error=NAME
//                                  iframe=load&access=accessible&url=U&title=T
//                                  iframe=load&access=denied
//                                  iframe=timeout (no load event within 3 s)
//   /ping                        200 "pong", Access-Control-Allow-Origin: *.
//   FIXTURE_ROUTES=path          a JSON object read at start-up, mapping a path
//                                to its answer, which takes the place of the
//                                built-in one (/health and /report excepted):
//                                {"/": {"status": 200, "type": "text/html",
//                                       "headers": {"Cache-Control": "..."},
//                                       "body": "..."}}; every member may be
//                                left out (200, "text/html; charset=utf-8",
//                                no extra headers, an empty body). Lets a test
//                                serve pages of its own as the gateway.
//                                "cut_after": n sends the head (with the
//                                whole body's Content-Length) and the first
//                                n bytes of the body, then closes the
//                                connection: an answer broken off.
//   anything else                404.
#include "server_runtime.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_os.hpp"

namespace orvanta::fixture {

[[noreturn]] void fail(const std::string& message) {
    serve::print_line(stderr, "fixture-server: " + message);
    serve::finish(1);
}

}  // namespace orvanta::fixture

namespace {

using namespace orvanta;
using fixture::fail;
using serve::Reply;
using serve::Request;

// When main() began: FIXTURE_HEALTH_OK_AFTER_MS counts from here.
std::int64_t started_ms = 0;

std::optional<std::string> variable(const char* name) { return fixture::environment_variable(name); }

bool flag(const char* name) {
    auto value = variable(name);
    return value && !value->empty() && *value != "0";
}

long long parse_number(std::string_view text, const char* name, long long low, long long high) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        fail(std::string("invalid ") + name + ": \"" + std::string(text) + "\"");
    }
    return value;
}

std::optional<long long> number(const char* name, long long low, long long high) {
    auto value = variable(name);
    if (!value) return std::nullopt;
    return parse_number(*value, name, low, high);
}

std::string decode_hex(std::string_view hex, const char* name) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) fail(std::string("odd number of hex digits in ") + name);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]);
        int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) fail(std::string("invalid hex in ") + name);
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

void sleep_ms(long long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Config {
    bool quiet = flag("FIXTURE_QUIET");
    bool silent = flag("FIXTURE_SILENT");
    bool ignore_stdin = flag("FIXTURE_IGNORE_STDIN");
    bool grandchild = flag("FIXTURE_GRANDCHILD");
    bool listen_in_child = flag("FIXTURE_LISTEN_IN_CHILD");
    bool not_dumpable = flag("FIXTURE_NOT_DUMPABLE");
    std::optional<long long> forward_to = number("FIXTURE_FORWARD_TO", 1, 65535);
    std::optional<std::string> health_raw_file = variable("FIXTURE_HEALTH_RAW_FILE");
    std::optional<std::string> pid_file = variable("FIXTURE_PID_FILE");
    std::optional<std::string> start_log = variable("FIXTURE_START_LOG");
    std::optional<std::string> flood_report = variable("FIXTURE_FLOOD_REPORT");
    std::optional<std::string> env_file = variable("FIXTURE_ENV_FILE");
    std::optional<std::string> grandchild_pid_file = variable("FIXTURE_GRANDCHILD_PID_FILE");
    std::optional<std::string> descendants = variable("FIXTURE_DESCENDANTS");
    std::optional<std::string> breakaway = variable("FIXTURE_BREAKAWAY");
    std::optional<std::string> run = variable("FIXTURE_RUN");
    long long descendant_life_ms = number("FIXTURE_DESCENDANT_LIFE_MS", 0, 86'400'000).value_or(600'000);
    std::optional<std::string> health_log = variable("FIXTURE_HEALTH_LOG");
    std::optional<std::string> report_file = variable("FIXTURE_REPORT_FILE");
    std::optional<std::string> routes_file = variable("FIXTURE_ROUTES");
    std::string stdout_bytes = decode_hex(variable("FIXTURE_STDOUT_HEX").value_or(""), "FIXTURE_STDOUT_HEX");
    std::string stderr_bytes = decode_hex(variable("FIXTURE_STDERR_HEX").value_or(""), "FIXTURE_STDERR_HEX");
    std::vector<std::string> stdout_chunks;
    std::vector<std::pair<std::string, long long>> stdout_files;
    long long chunk_delay_ms = number("FIXTURE_CHUNK_DELAY_MS", 0, 3'600'000).value_or(100);
    long long long_line = number("FIXTURE_LONG_LINE", 0, 1LL << 32).value_or(0);
    long long flood = number("FIXTURE_FLOOD", 0, 1LL << 32).value_or(0);
    std::optional<long long> output_after_ms = number("FIXTURE_OUTPUT_AFTER_MS", 0, 86'400'000);
    bool close_stdout = flag("FIXTURE_CLOSE_STDOUT");
    std::optional<long long> exit_code = number("FIXTURE_EXIT_CODE", 0, fixture::highest_exit_code);
    std::optional<long long> signal = number("FIXTURE_SIGNAL", 1, 64);
    long long exit_after_ms = number("FIXTURE_EXIT_AFTER_MS", 0, 86'400'000).value_or(0);
    long long listen_delay_ms = number("FIXTURE_LISTEN_DELAY_MS", 0, 86'400'000).value_or(0);
    long long health_delay_ms = number("FIXTURE_HEALTH_DELAY_MS", 0, 86'400'000).value_or(0);
    std::optional<long long> health_ok_after_ms = number("FIXTURE_HEALTH_OK_AFTER_MS", 0, 86'400'000);
    std::vector<unsigned> health{200};

    Config() {
        if (auto chunks = variable("FIXTURE_STDOUT_CHUNKS")) {
            for (auto chunk : split(*chunks, ',')) stdout_chunks.push_back(decode_hex(chunk, "FIXTURE_STDOUT_CHUNKS"));
        }
        if (auto files = variable("FIXTURE_STDOUT_FILES")) {
            for (auto item : split(*files, ',')) {
                const auto star = item.rfind('*');
                const long long count = star == std::string_view::npos
                                            ? 1
                                            : parse_number(item.substr(star + 1), "FIXTURE_STDOUT_FILES", 0, 1 << 20);
                stdout_files.emplace_back(std::string(item.substr(0, star)), count);
            }
        }
        if (auto list = variable("FIXTURE_HEALTH")) {
            health.clear();
            for (auto item : split(*list, ',')) {
                health.push_back(static_cast<unsigned>(parse_number(item, "FIXTURE_HEALTH", 100, 999)));
            }
        }
    }
};

void write_pid_file(const std::string& path) {
    if (!serve::write_file_atomically(path, std::to_string(serve::process_id()) + "\n")) fail("cannot write " + path);
}

void write_env_file(const std::string& path, int argc, char** argv) {
    using nlohmann::json;
    const auto search_path = variable("PATH");
    json report;
    report["PATH"] = search_path ? json(*search_path) : json(nullptr);
    report["PATH_set"] = search_path.has_value();
    report["cwd"] = fixture::current_folder();
    report["argv"] = std::vector<std::string>(argv, argv + argc);
    report["pid"] = serve::process_id();
    json env = json::object();
    for (const auto& [name, value] : fixture::environment()) env[name] = value;
    report["env"] = std::move(env);
    if (auto fds = fixture::open_descriptors()) report["fds"] = *fds;
    // Replace invalid UTF-8 rather than throw: the app may pass any bytes.
    const auto text = report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!serve::write_file_atomically(path, text)) fail("cannot write " + path);
}

void write_files(const std::vector<std::pair<std::string, long long>>& files) {
    for (const auto& [path, count] : files) {
        const std::string content = fixture::read_file(path);
        for (long long i = 0; i < count; ++i) {
            if (!serve::write_all(1, content)) return;
        }
    }
}

void write_flood(long long count, const std::optional<std::string>& report) {
    using clock = std::chrono::steady_clock;
    std::string block;
    block.reserve(1 << 16);
    char line[32];
    const std::int64_t start_ms = serve::monotonic_ms();
    clock::duration longest{};
    for (long long i = 1; i <= count; ++i) {
        int length = std::snprintf(line, sizeof line, "line %06lld\n", i);
        block.append(line, static_cast<std::size_t>(length));
        if (block.size() >= (1 << 16) - 32 || i == count) {
            const auto before = clock::now();
            const bool written = serve::write_all(1, block);
            longest = std::max(longest, clock::now() - before);
            if (!written) return;
            block.clear();
        }
    }
    if (report) {
        const auto longest_ms = std::chrono::duration<double, std::milli>(longest).count();
        serve::write_file_atomically(*report, "start_ms=" + std::to_string(start_ms) +
                                                  "\nend_ms=" + std::to_string(serve::monotonic_ms()) +
                                                  "\nlongest_write_ms=" + std::to_string(longest_ms) + "\n");
    }
}

void write_startup_output(const Config& config) {
    serve::write_all(1, config.stdout_bytes);
    serve::write_all(2, config.stderr_bytes);
    for (std::size_t i = 0; i < config.stdout_chunks.size(); ++i) {
        if (i > 0) sleep_ms(config.chunk_delay_ms);
        serve::write_all(1, config.stdout_chunks[i]);
    }
    if (config.long_line > 0) {
        serve::write_all(1, std::string(static_cast<std::size_t>(config.long_line), 'x') + "\n");
    }
}

// What may come later (FIXTURE_OUTPUT_AFTER_MS).
void write_bulk_output(const Config& config) {
    write_files(config.stdout_files);
    write_flood(config.flood, config.flood_report);
    if (config.close_stdout) {
        std::fflush(stdout);
        fixture::close_stdout();
    }
}

// The ending a test asked for: a signal, an exit code, or both.
void meet_fate(const Config& config) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (config.signal) fixture::raise_signal(static_cast<int>(*config.signal));
    if (config.exit_code) serve::finish(static_cast<int>(*config.exit_code));
}

// FIXTURE_ROUTES: the test's own answers, by path.
nlohmann::json read_routes(const Config& config) {
    if (!config.routes_file) return nlohmann::json::object();
    auto routes = nlohmann::json::parse(fixture::read_file(*config.routes_file), nullptr, false);
    if (!routes.is_object()) fail("FIXTURE_ROUTES: " + *config.routes_file + " holds no JSON object");
    return routes;
}

serve::Response routed_response(const Request& request, const nlohmann::json& route) {
    const auto status = route.value("status", 200u);
    auto response = serve::make_response(request, status, route.value("body", std::string()),
                                         route.value("type", std::string("text/html; charset=utf-8")));
    if (auto headers = route.find("headers"); headers != route.end() && headers->is_object()) {
        for (const auto& [name, value] : headers->items()) response.set(name, value.get<std::string>());
    }
    return response;
}

// The bytes of `response` as far as its body's first `body_bytes`.
std::string broken_off(serve::Response& response, std::size_t body_bytes) {
    response.prepare_payload();
    std::ostringstream head;
    head << response.base();
    return head.str() + response.body().substr(0, body_bytes);
}

class Gateway {
public:
    explicit Gateway(const Config& config) : config_(config), routes_(read_routes(config)) {}

    Reply handle(const Request& request) {
        const auto path = serve::path_of(request.target());
        if (path == "/health") return health(request);
        if (path != "/report") {
            if (auto route = routes_.find(std::string(path)); route != routes_.end()) {
                auto response = routed_response(request, *route);
                if (!route->contains("cut_after")) return {std::move(response)};
                std::string raw = broken_off(response, route->at("cut_after").get<std::size_t>());
                return {std::move(response), std::chrono::milliseconds(0), std::move(raw), true};
            }
        }
        if (path == "/") {
            return {serve::make_response(request, 200, std::string(page), "text/html; charset=utf-8")};
        }
        if (path == "/ping") {
            auto response = serve::make_response(request, 200, "pong");
            response.set(serve::http::field::access_control_allow_origin, "*");
            return {std::move(response)};
        }
        if (path == "/report") {
            if (config_.report_file) serve::append_line(*config_.report_file, serve::query_of(request.target()));
            auto response = serve::make_response(request, 204, "");
            response.set(serve::http::field::access_control_allow_origin, "*");
            response.set(serve::http::field::cache_control, "no-store");
            return {std::move(response)};
        }
        return {serve::make_response(request, 404, "not found\n")};
    }

    void log_accepted() {
        if (config_.health_log)
            serve::append_line(*config_.health_log, std::to_string(serve::monotonic_ms()) + " accepted");
    }

private:
    Reply health(const Request& request) {
        if (config_.health_raw_file) {
            if (config_.health_log)
                serve::append_line(*config_.health_log, std::to_string(serve::monotonic_ms()) + " raw");
            return {serve::make_response(request, 500, ""), std::chrono::milliseconds(0),
                    fixture::read_file(*config_.health_raw_file)};
        }
        if (config_.health_ok_after_ms) return health_ok_after(request, *config_.health_ok_after_ms);
        const unsigned status = config_.health[std::min(health_served_, config_.health.size() - 1)];
        ++health_served_;
        if (config_.health_log) {
            serve::append_line(*config_.health_log,
                               std::to_string(serve::monotonic_ms()) + " " + std::to_string(status));
        }
        std::string body = status == 200 ? "ok\n" : "status " + std::to_string(status) + "\n";
        return {serve::make_response(request, status, std::move(body)),
                std::chrono::milliseconds(config_.health_delay_ms)};
    }

    Reply health_ok_after(const Request& request, long long ok_after_ms) {
        constexpr long long hold_ms = 450;
        const long long until_ok = ok_after_ms - (serve::monotonic_ms() - started_ms);
        const unsigned status = until_ok > hold_ms ? 503 : 200;
        if (config_.health_log) {
            serve::append_line(*config_.health_log,
                               std::to_string(serve::monotonic_ms()) + " " + std::to_string(status));
        }
        std::string body = status == 200 ? "ok\n" : "status 503\n";
        return {serve::make_response(request, status, std::move(body)),
                std::chrono::milliseconds(status == 200 ? std::max(until_ok, 0LL) : 0)};
    }

    static constexpr std::string_view page = R"HTML(<!doctype html>
<html>
<head><meta charset="utf-8"><title>Fixture gateway</title></head>
<body>
<h1>Fixture gateway</h1>
<pre id="log"></pre>
<script>
(function () {
  var target = "orvanta://localhost/splash.html";
  var log = document.getElementById("log");
  // Each outcome goes out on its own as soon as it is known, so one hanging
  // probe cannot hide the others.
  function report(fields) {
    var query = Object.keys(fields).map(function (k) {
      return encodeURIComponent(k) + "=" + encodeURIComponent(String(fields[k]));
    }).join("&");
    log.textContent += query + "\n";
    var url = "/report?" + query;
    var fallback = function () { new Image().src = url; };
    try { fetch(url, { cache: "no-store" }).catch(fallback); } catch (e) { fallback(); }
  }
  report({ page: "loaded" });
  // The load event: the page and everything it started loading are done.
  window.addEventListener("load", function () { report({ page: "finished" }); });

  try {
    fetch(target).then(function (r) {
      return r.text().then(function (text) {
        report({ fetch: "ok", status: r.status, length: text.length });
      });
    }).catch(function (e) {
      report({ fetch: "error", error: (e && e.name) || "unknown" });
    });
  } catch (e) {
    report({ fetch: "error", error: (e && e.name) || "exception" });
  }

  var settled = false;
  var frame = document.createElement("iframe");
  var timer = setTimeout(function () {
    if (settled) return;
    settled = true;
    report({ iframe: "timeout" });
  }, 3000);
  frame.addEventListener("load", function () {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    var doc = null;
    try { doc = frame.contentDocument; } catch (e) { doc = null; }
    if (doc) {
      report({ iframe: "load", access: "accessible", url: doc.URL, title: doc.title });
    } else {
      report({ iframe: "load", access: "denied" });
    }
  });
  frame.src = target;
  document.body.appendChild(frame);
})();
</script>
</body>
</html>
)HTML";

    const Config& config_;
    const nlohmann::json routes_;
    std::size_t health_served_ = 0;  // only touched on the io_context thread
};

// FIXTURE_FORWARD_TO: one connection, relayed both ways until either side
// is done with it.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    explicit Relay(serve::tcp::socket client) : client_(std::move(client)), upstream_(client_.get_executor()) {}

    void start(unsigned short port) {
        const serve::tcp::endpoint target(serve::asio::ip::make_address_v4("127.0.0.1"), port);
        upstream_.async_connect(target, [self = shared_from_this()](boost::system::error_code error) {
            if (error) return self->close();
            self->pass(self->client_, self->upstream_, self->to_upstream_);
            self->pass(self->upstream_, self->client_, self->to_client_);
        });
    }

private:
    using Buffer = std::array<char, 1 << 14>;

    void pass(serve::tcp::socket& from, serve::tcp::socket& to, Buffer& buffer) {
        from.async_read_some(serve::asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                              boost::system::error_code error, std::size_t size) {
            if (error) {
                // One side is done sending: tell the other, and let its answer through.
                boost::system::error_code ignored;
                to.shutdown(serve::tcp::socket::shutdown_send, ignored);
                return;
            }
            serve::asio::async_write(to, serve::asio::buffer(buffer, size),
                                     [self, &from, &to, &buffer](boost::system::error_code write_error, std::size_t) {
                                         if (write_error) return self->close();
                                         self->pass(from, to, buffer);
                                     });
        });
    }

    void close() {
        boost::system::error_code ignored;
        client_.close(ignored);
        upstream_.close(ignored);
    }

    serve::tcp::socket client_, upstream_;
    Buffer to_upstream_{}, to_client_{};
};

}  // namespace

int main(int argc, char** argv) {
    fixture::take_role();
    started_ms = serve::monotonic_ms();
    serve::init_process();
    const Config config;

    if (config.pid_file) write_pid_file(*config.pid_file);
    if (config.start_log && !serve::append_line(*config.start_log, std::to_string(serve::process_id()))) {
        fail("cannot write " + *config.start_log);
    }
    if (config.env_file) write_env_file(*config.env_file, argc, argv);
    // Before any thread exists, and before SIGTERM is blocked: the grandchild
    // must die of the signals the app sends to the process group.
    if (config.grandchild) fixture::start_grandchild(config.grandchild_pid_file);
    if (config.descendants) fixture::start_descendants(*config.descendants, config.descendant_life_ms);
    if (config.breakaway) fixture::start_breakaway(*config.breakaway);
    if (config.run) fixture::run_command(*config.run);

    serve::stop_on_termination_signals([&config](std::string_view signal) {
        if (!config.quiet) serve::print_line(stdout, "fixture-server stopping (" + std::string(signal) + ")");
    });
    if (!config.ignore_stdin) {
        serve::stop_at_stdin_eof([&config] {
            if (!config.quiet) serve::print_line(stdout, "fixture-server stopping (standard input closed)");
        });
    }

    write_startup_output(config);
    if (!config.output_after_ms) write_bulk_output(config);

    if (config.signal || config.exit_code) {
        if (config.exit_after_ms == 0) {
            meet_fate(config);
        } else {
            std::thread([&config] {
                sleep_ms(config.exit_after_ms);
                meet_fate(config);
            }).detach();
        }
    }

    sleep_ms(config.listen_delay_ms);
    if (config.not_dumpable) fixture::stop_being_dumpable();
    if (config.listen_in_child) fixture::serve_from_child();

    serve::asio::io_context io{1};
    serve::tcp::acceptor acceptor{io};
    boost::system::error_code error;
    if (int code = serve::open_gateway(acceptor, error); code != 0) {
        serve::print_line(stderr, "fixture-server: cannot listen on 127.0.0.1:" + std::to_string(serve::gateway_port) +
                                      ": " + error.message());
        serve::finish(code);
    }

    Gateway gateway(config);
    std::vector<serve::tcp::socket> held;  // FIXTURE_SILENT: open, never read
    if (config.forward_to) {
        const auto port = static_cast<unsigned short>(*config.forward_to);
        serve::accept_forever(
            acceptor, [port](serve::tcp::socket socket) { std::make_shared<Relay>(std::move(socket))->start(port); });
    } else if (config.silent) {
        serve::accept_forever(acceptor, [&gateway, &held](serve::tcp::socket socket) {
            gateway.log_accepted();
            held.push_back(std::move(socket));
        });
    } else {
        serve::serve_http(acceptor, [&gateway](const Request& request) { return gateway.handle(request); });
    }

    if (!config.quiet) serve::print_line(stdout, "fixture-server listening");
    if (config.output_after_ms) {
        std::thread([&config] {
            sleep_ms(started_ms + *config.output_after_ms - serve::monotonic_ms());
            write_bulk_output(config);
        }).detach();
    }

    io.run();
    serve::finish(0);
}
