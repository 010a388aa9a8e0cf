// One running instance per user. The first launch takes an exclusive lock on a
// file in a private folder of the user's (the runtime directory, or a fallback:
// see runtime_directory) and listens on a Unix socket beside it;
// a later launch finds the lock taken, sends its working directory, arguments
// and activation token over the socket, waits for the acknowledgement and
// exits 0. An instance that has begun to exit answers that it is exiting
// instead; the launch then waits for the lock and becomes the instance.
//
// Why not GApplication uniqueness: it needs a session bus and silently makes a
// second primary instance without one. flock() is released by the kernel when
// the holder dies, so a crashed instance never leaves a stale claim behind.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gtk/activation.hpp"
#include "platform/gtk/error_dialog.hpp"
#include "platform/posix/own_command_line.hpp"
#include "platform/posix/trusted_path.hpp"
#include "platform/runtime.hpp"

namespace orvanta::shell {

namespace {

constexpr std::size_t max_message_bytes = 64 * 1024;
constexpr auto hand_over_deadline = std::chrono::seconds(10);
constexpr auto acknowledgement_timeout_ms = 5000;

Error system_error(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

bool private_directory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

// Where the lock and the socket go: the first of these places that is a
// private folder of this user. Every launch tries them in the same order, so
// a user's launches meet in the same one: $XDG_RUNTIME_DIR; a folder of our
// own in /tmp; and, when another user took that folder's name first (a name
// anyone can guess), a folder in HOME, reached by the rules the log's way
// there follows. The error names every place and why it could not be used.
Result<std::string> runtime_directory(const std::string& identifier) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && private_directory(xdg))
        return Result<std::string>(boost::system::in_place_value, xdg);
    std::string why = "XDG_RUNTIME_DIR is not set to a private folder of this user";

    const std::string in_tmp = "/tmp/" + identifier + "-" + std::to_string(getuid());
    if (mkdir(in_tmp.c_str(), 0700) != 0 && errno != EEXIST) {
        why += "; cannot create " + in_tmp + ": " + std::strerror(errno);
    } else if (!private_directory(in_tmp)) {
        why += "; " + in_tmp + " is not a private folder of this user";
    } else {
        return Result<std::string>(boost::system::in_place_value, in_tmp);
    }

    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return Error{why + "; HOME is not set to an absolute path"};
    const std::string in_home = std::string(home) + "/.cache/" + identifier + "-instance";
    const platform::Descriptor folder = platform::open_trusted_folder(in_home);
    struct stat info {};
    if (!folder || fstat(folder.get(), &info) != 0 || info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return Error{why + "; " + in_home +
                     " is not a private folder of this user, or another user can redirect the way there"};
    return Result<std::string>(boost::system::in_place_value, in_home);
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == getuid();
}

std::string encode_launch() {
    char cwd[4096];
    nlohmann::json message = {{"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}, {"args", own_command_line()}};
    // The launcher's proof that the user asked for this launch: the running
    // instance needs it to bring its window forward (Wayland) and to end
    // the launch's startup notification (X11).
    const LaunchTokens tokens = launch_tokens_from_environment();
    if (!tokens.activation_token.empty()) message["activation_token"] = tokens.activation_token;
    if (!tokens.startup_id.empty()) message["startup_id"] = tokens.startup_id;
    // Arguments need not be UTF-8; they are passed along, never interpreted.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

enum class HandOver { Taken, Exiting, NoAnswer };

// The instance's answers: it has taken the launch, or it is exiting.
constexpr char taken_answer = 'k';
constexpr char exiting_answer = 'x';

// Sends this launch to the running instance.
HandOver hand_over(const std::string& socket_path, const std::string& message) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::NoAnswer;
    auto address = socket_address(socket_path);
    char answer = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && peer_is_same_user(fd)) {
        std::size_t sent = 0;
        while (sent < message.size()) {
            ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        pollfd waiting{fd, POLLIN, 0};
        if (sent < message.size() || poll(&waiting, 1, acknowledgement_timeout_ms) != 1 || recv(fd, &answer, 1, 0) != 1)
            answer = 0;
    }
    close(fd);
    if (answer == taken_answer) return HandOver::Taken;
    return answer == exiting_answer ? HandOver::Exiting : HandOver::NoAnswer;
}

struct Listener {
    Runtime* runtime;
    AppHandle app;
    std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance;
    int lock_fd = -1;
    int listen_fd = -1;
};

struct Connection {
    Listener* listener;
    int fd;
    std::string received;
};

// A token field of the message, when it holds something a launcher could
// have given; anything else is dropped.
std::string token_field(const nlohmann::json& message, const char* name) {
    auto found = message.find(name);
    if (found == message.end() || !found->is_string()) return {};
    const auto& token = found->get_ref<const std::string&>();
    return is_plausible_activation_token(token) ? token : std::string();
}

void deliver(Connection& connection) {
    // Exiting, this instance could not show what the launch asks for, and
    // its end would take the launch with it.
    if (connection.listener->runtime->exit_begun) {
        send(connection.fd, &exiting_answer, 1, MSG_NOSIGNAL);
        return;
    }
    SecondLaunch launch;
    LaunchTokens tokens;
    auto message = nlohmann::json::parse(connection.received, nullptr, false);
    if (message.is_object()) {
        if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string())
            launch.working_directory = cwd->get<std::string>();
        if (auto args = message.find("args"); args != message.end() && args->is_array())
            for (const auto& argument : *args)
                if (argument.is_string()) launch.arguments.push_back(argument.get<std::string>());
        tokens = {token_field(message, "activation_token"), token_field(message, "startup_id")};
    }
    send(connection.fd, &taken_answer, 1, MSG_NOSIGNAL);
    ActivationScope activation(tokens);
    connection.listener->on_second_instance(connection.listener->app, launch);
}

gboolean on_connection_readable(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0 && connection->received.size() + static_cast<std::size_t>(n) <= max_message_bytes) {
        connection->received.append(buffer, static_cast<std::size_t>(n));
        return G_SOURCE_CONTINUE;
    }
    if (n == 0) deliver(*connection);  // the sender has finished its message
    close(fd);
    delete connection;
    return G_SOURCE_REMOVE;
}

gboolean on_listener_readable(gint listen_fd, GIOCondition, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (!peer_is_same_user(fd)) {
            close(fd);
            continue;
        }
        g_unix_fd_add(fd, G_IO_IN, on_connection_readable, new Connection{listener, fd, {}});
    }
    return G_SOURCE_CONTINUE;
}

Result<> become_primary(Listener& listener, const std::string& socket_path) {
    unlink(socket_path.c_str());  // left by an instance that died; we hold the lock now
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return system_error("cannot create the instance socket");
    auto address = socket_address(socket_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        auto error = system_error("cannot listen on " + socket_path);
        close(fd);
        return error;
    }
    listener.listen_fd = fd;
    return {};
}

// Claims the instance, or hands this launch over to the instance that has
// (and then ends this process).
Result<> claim_instance(Runtime& runtime, const AppHandle& app,
                        const std::function<void(const AppHandle&, const SecondLaunch&)>& on_second_instance) {
    const std::string identifier = app.context().settings.identifier;
    auto directory = runtime_directory(identifier);
    if (!directory) return directory.error();
    const std::string lock_path = *directory + "/" + identifier + ".lock";
    const std::string socket_path = *directory + "/" + identifier + ".sock";
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return Error{"socket path too long: " + socket_path};

    const std::string message = encode_launch();
    auto deadline = std::chrono::steady_clock::now() + hand_over_deadline;
    for (;;) {
        int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) return system_error("cannot open " + lock_path);
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            // Lives as long as the process: the lock is the claim.
            auto* listener = new Listener{&runtime, app, on_second_instance, lock_fd, -1};
            if (auto listening = become_primary(*listener, socket_path); !listening) return listening;
            // Launches queue in the backlog until the window they ask for exists.
            runtime.on_windows_created.push_back(
                [listener] { g_unix_fd_add(listener->listen_fd, G_IO_IN, on_listener_readable, listener); });
            return {};
        }
        close(lock_fd);
        const HandOver handed = hand_over(socket_path, message);
        if (handed == HandOver::Taken) {
            std::fflush(nullptr);
            _exit(0);
        }
        // An instance that is exiting lets go of the lock soon.
        if (handed == HandOver::Exiting) deadline = std::chrono::steady_clock::now() + hand_over_deadline;
        if (std::chrono::steady_clock::now() > deadline)
            return Error{"another instance holds " + lock_path + " but does not answer"};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Facility single_instance_facility(std::function<void(const AppHandle&, const SecondLaunch&)> on_second_instance) {
    return {"single-instance", [on_second_instance](Runtime& runtime, const AppHandle& app) -> Result<> {
                auto claimed = claim_instance(runtime, app, on_second_instance);
                // The start ends here; a user who launched from a menu never
                // sees standard error.
                if (!claimed) {
                    const std::string& product = app.context().settings.product_name;
                    show_error_dialog_before_start(
                        product + " couldn't start",
                        product + " cannot make sure that it runs only once: " + claimed.error().message);
                }
                return claimed;
            }};
}

}  // namespace orvanta::shell
