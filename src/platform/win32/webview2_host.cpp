// The web view of the product on Windows: Microsoft Edge WebView2, reached
// through the interfaces declared in webview2_interfaces.hpp. One environment
// (one browser process, one user-data folder) serves every window; each
// window gets a controller of its own.
//
// Threads: WebView2 objects live in the UI thread's single-threaded
// apartment, and everything here runs there, except the answer to a scheme
// request, which the bridge may give on a worker: it is posted back to the
// UI thread through a message-only window of our own.
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "config/packaged_content.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/web_view.hpp"
#include "platform/win32/webview2_interfaces.hpp"
#include "platform/win32/webview2_runtime.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell::win32 {
namespace {

namespace wv = platform::win32::webview2;
using platform::win32::utf8;
using platform::win32::wide;

// Holds one reference to a COM object and gives it back when done.
template <class T>
class Com {
public:
    Com() = default;
    // Takes over a reference the caller already owns, without AddRef. That fits objects fresh from
    // new, whose count starts at 1, and pointers from functions that return an owned reference. A
    // borrowed pointer, such as a callback argument, has to go through share() instead, or it is
    // released once too often.
    explicit Com(T* adopted) : pointer_(adopted) {}
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    Com& operator=(Com&& other) noexcept {
        if (this != &other) reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ~Com() { reset(); }

    // Adds a reference of its own, so the object outlives the call that lent it. A null pointer
    // gives an empty holder.
    static Com share(T* borrowed) {
        if (borrowed) borrowed->AddRef();
        return Com(borrowed);
    }
    void reset(T* adopted = nullptr) {
        if (pointer_) pointer_->Release();
        pointer_ = adopted;
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    // For functions that write an owned pointer through an out parameter. The reference held so
    // far is released first, since the callee overwrites the pointer without looking at it; if the
    // call fails without writing, the holder is left empty.
    T** out() {
        reset();
        return &pointer_;
    }
    explicit operator bool() const { return pointer_ != nullptr; }

private:
    T* pointer_ = nullptr;
};

// A text the runtime hands over and we must free.
std::string take_text(LPWSTR text) {
    // A null text becomes an empty string, so callers may set the pointer to null, ignore a failed
    // getter and still pass the pointer here.
    std::string result = text ? utf8(text) : std::string();
    ::CoTaskMemFree(text);
    return result;
}

// A copy the runtime frees.
LPWSTR give_text(const std::wstring& text) {
    // The size counts the terminating zero: "abc" takes four wchar_t. The memory comes from the
    // COM task allocator because the receiver frees it with CoTaskMemFree. The result is null when
    // the allocation fails.
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

// Reference counting shared by every object we hand to the runtime.
template <class Derived>
class RefCounted {
public:
    ULONG add_ref() { return ++references_; }
    // The count left is kept in a local because the object may be gone by the return. Deleting
    // through Derived runs the right destructor without a virtual one, so Derived must be the
    // class that was created with new.
    ULONG release() {
        const ULONG left = --references_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

private:
    // Starts at 1 for whoever created the object, which is the reference Com's constructor adopts.
    std::atomic<ULONG> references_{1};
};

// A handler the runtime calls back: one interface, one function.
template <class Interface, class... Args>
class Callback final : public Interface, public RefCounted<Callback<Interface, Args...>> {
public:
    Callback(const GUID& iid, std::function<HRESULT(Args...)> invoke) : iid_(iid), invoke_(std::move(invoke)) {}

    // Answers to IUnknown and to the one interface id given at construction. As COM requires, a
    // successful answer carries a new reference and a refused one sets the out pointer to null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == iid_) {
            *out = static_cast<Interface*>(this);
            this->add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->release(); }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return invoke_(args...); }

private:
    GUID iid_;
    std::function<HRESULT(Args...)> invoke_;
};

// Interface and Args are spelled out by the caller. type_identity_t keeps the compiler from
// deducing Args from the second parameter, which would fail for a lambda; this way the lambda
// simply converts to the std::function. The returned holder owns the first reference, so a handler
// passed with get() lives on only if the receiver adds its own.
template <class Interface, class... Args>
Com<Interface> callback(const GUID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> invoke) {
    return Com<Interface>(new Callback<Interface, Args...>(iid, std::move(invoke)));
}

using TextCompleted = std::function<HRESULT(HRESULT, LPCWSTR)>;
// One interface type serves the completions that deliver an HRESULT and a text: script added,
// script executed, DevTools method done. They differ only in the interface id, so the id passed
// must belong to the call the handler is given to.
Com<wv::ICoreWebView2TextCompletedHandler> text_callback(const GUID& iid, TextCompleted invoke) {
    return callback<wv::ICoreWebView2TextCompletedHandler, HRESULT, LPCWSTR>(iid, std::move(invoke));
}

// The application's scheme as the runtime learns of it: with an authority
// ("orvanta://localhost/..."), secure like https, and reachable by requests
// that carry an Origin only from its own packaged pages.
class SchemeRegistration final : public wv::ICoreWebView2CustomSchemeRegistration,
                                 public RefCounted<SchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == wv::iid_custom_scheme_registration) {
            *out = static_cast<wv::ICoreWebView2CustomSchemeRegistration*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    // The registration is fixed: each getter answers with a constant of the application, and each
    // setter refuses with E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return answer(name, wide(config::packaged_scheme));
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override { return answer(secure, TRUE); }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // Hands over an array of one origin. Both the array and the string in it come from the COM
    // task allocator, and the caller frees both. The out parameters are written only once the
    // array exists.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (!count || !origins) return E_POINTER;
        auto* list = static_cast<LPWSTR*>(::CoTaskMemAlloc(sizeof(LPWSTR)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = give_text(wide(config::packaged_origin()));
        *count = 1;
        *origins = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has_authority) override {
        return answer(has_authority, TRUE);
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

private:
    // Fills one out parameter. A wide string is copied into memory the caller frees, while other
    // values are assigned as they are; the choice is made at compile time, because only one of the
    // two assignments compiles for a given type.
    template <class T, class V>
    static HRESULT answer(T* out, V value) {
        if (!out) return E_POINTER;
        if constexpr (std::is_same_v<V, std::wstring>)
            *out = give_text(value);
        else
            *out = value;
        return S_OK;
    }
};

// The options the runtime reads when it creates the environment.
class EnvironmentOptions final : public wv::ICoreWebView2EnvironmentOptions,
                                 public wv::ICoreWebView2EnvironmentOptions4,
                                 public RefCounted<EnvironmentOptions> {
public:
    // The object has two interface bases, each with its own IUnknown part, so the cast decides
    // which vtable the caller receives. IUnknown is answered through the same base every time,
    // since COM compares IUnknown pointers to tell whether two interfaces belong to one object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == wv::iid_environment_options) {
            *out = static_cast<wv::ICoreWebView2EnvironmentOptions*>(this);
        } else if (iid == wv::iid_environment_options4) {
            *out = static_cast<wv::ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        add_ref();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return empty(value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return empty(value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    // Names the oldest runtime version the program accepts, taken from the same constant the
    // interface header provides.
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        if (!value) return E_POINTER;
        *value = give_text(wv::minimum_runtime_version);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

    // Tells the runtime about the application's scheme while the environment is being created. The
    // array and the reference to its single element both pass to the caller, so nothing is kept or
    // released here.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, wv::ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (!count || !registrations) return E_POINTER;
        auto* list = static_cast<wv::ICoreWebView2CustomSchemeRegistration**>(
            ::CoTaskMemAlloc(sizeof(wv::ICoreWebView2CustomSchemeRegistration*)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = new SchemeRegistration;  // the caller releases it
        *count = 1;
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                           wv::ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    // Answers with an allocated empty string rather than a null pointer, so the receiver has a
    // text to read and free in either case.
    static HRESULT empty(LPWSTR* value) {
        if (!value) return E_POINTER;
        *value = give_text(L"");
        return S_OK;
    }
};

// Work handed to the UI thread from any thread, through a message-only window.
class UiPost {
public:
    // Created by the first call, on that call's thread. Windows delivers a window's messages to
    // the thread that created it, so the first call has to come from the UI thread;
    // create_web_view() sees to that before any scheme request can be answered.
    static UiPost& instance() {
        static UiPost post;
        return post;
    }
    // May be called from any thread. The work is queued before the message is posted, so the
    // message cannot arrive ahead of its work, and the lock is released before the call into
    // Windows.
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queued_.push_back(std::move(work));
        }
        ::PostMessageW(window_, run_message, 0, 0);
    }

private:
    static constexpr UINT run_message = WM_APP + 0x57;

    UiPost() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"OrvantaWebViewPost";
        ::RegisterClassW(&window_class);
        // HWND_MESSAGE makes a window that is not shown and gets no broadcasts; it exists to
        // receive posted messages.
        window_ = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    window_class.hInstance, nullptr);
    }
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        // Messages sent while the window is being created arrive here before the constructor has
        // finished. They must take this exit, because calling instance() then would enter the
        // initialization of the same static a second time.
        if (message != run_message) return ::DefWindowProcW(window, message, w, l);
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(instance().mutex_);
            // Takes the whole queue at once and runs it outside the lock, so work may itself call
            // post() without deadlock. Work runs in the order it was queued. If three items are
            // posted before the first message is handled, that message runs all three and the
            // other two find an empty queue.
            ready.swap(instance().queued_);
        }
        for (auto& work : ready) work();
        return 0;
    }

    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> queued_;
};

// Tells whether a URL belongs to the application's packaged pages. With any_host the scheme alone
// decides; without it the host must match too. A URL with the packaged scheme but another host is
// therefore packaged in the first sense and not in the second. Text that does not parse as an
// absolute URI, the empty string included, is not packaged.
bool is_packaged(const std::string& url, bool any_host) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != config::packaged_scheme) return false;
    return any_host || parsed->encoded_host() == config::packaged_host;
}

std::string origin_of(const std::string& url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    std::string origin(parsed->scheme());
    origin.append("://").append(parsed->encoded_host());
    if (parsed->has_port()) origin.append(":").append(parsed->port());
    return origin;
}

// Supplies only the phrase; the status number travels separately. A status without a case here
// goes out with the phrase of 500, so a new status the bridge uses needs a case of its own.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    default: return "Internal Server Error";
    }
}

// The one environment of the process, created when the first web view asks.
class Environment {
public:
    static Environment& instance() {
        static Environment environment;
        return environment;
    }

    // Calls `ready` with the environment (or nothing when it could not be made).
    void request(std::function<void(wv::ICoreWebView2Environment*)> ready) {
        if (state_ == State::Ready || state_ == State::Failed) {
            ready(environment_.get());
            return;
        }
        // Queued before start() runs, because a start that fails at once goes through finish(),
        // which must already find this callback in the list.
        waiting_.push_back(std::move(ready));
        if (state_ == State::Creating) return;
        state_ = State::Creating;
        if (const HRESULT started = start(); FAILED(started)) finish(started, nullptr);
    }

private:
    enum class State { Idle, Creating, Ready, Failed };

    // Begins the creation and returns whether it could begin. A success here only means that the
    // outcome will come through the completion handler to finish(); a failure is passed to
    // finish() by request().
    HRESULT start() {
        auto location = wv::locate_runtime(wv::this_machine());
        if (!location) {
            diagnostics().error("{}", location.error().message);
            return E_FAIL;
        }
        // Never beside the program, which may sit in a folder the user cannot
        // write to (Program Files) or share with other users.
        PWSTR local = nullptr;
        if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) return E_FAIL;
        const std::wstring user_data = std::wstring(local) + L"\\Orvanta\\WebView2";
        ::CoTaskMemFree(local);

        // The handle stays in a member and the library stays loaded, since its code may still be
        // needed after start() has returned.
        library_ = ::LoadLibraryW(location->library.c_str());
        if (!library_) return HRESULT_FROM_WIN32(::GetLastError());
        auto options = Com<wv::ICoreWebView2EnvironmentOptions>(new EnvironmentOptions);
        auto completed = callback<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                  wv::ICoreWebView2Environment*>(
            wv::iid_environment_completed, [this](HRESULT result, wv::ICoreWebView2Environment* environment) {
                finish(result, environment);
                return S_OK;
            });
        // The two kinds of runtime location export different entry points with different
        // parameters, so the name looked up and the function type it is cast to must be kept in
        // step. Both calls receive the same user-data folder, options and completion handler.
        if (location->kind == wv::RuntimeLocation::Kind::Loader) {
            auto create = reinterpret_cast<wv::CreateEnvironmentWithOptions>(
                reinterpret_cast<void*>(::GetProcAddress(library_, "CreateCoreWebView2EnvironmentWithOptions")));
            if (!create) return E_NOINTERFACE;
            return create(nullptr, user_data.c_str(), options.get(), completed.get());
        }
        auto create = reinterpret_cast<wv::CreateEnvironmentInternal>(
            reinterpret_cast<void*>(::GetProcAddress(library_, "CreateWebViewEnvironmentWithOptionsInternal")));
        if (!create) return E_NOINTERFACE;
        return create(true, 0, user_data.c_str(), options.get(), completed.get());
    }

    void finish(HRESULT result, wv::ICoreWebView2Environment* environment) {
        if (SUCCEEDED(result) && environment) {
            // The argument is borrowed for the length of the callback, so the environment takes a
            // reference of its own to serve later windows.
            environment_ = Com<wv::ICoreWebView2Environment>::share(environment);
            state_ = State::Ready;
        } else {
            diagnostics().error("WebView2 environment not created: HRESULT {:#010x}", static_cast<unsigned>(result));
            state_ = State::Failed;
        }
        // The state is set before the callbacks run, so a callback that calls request() again is
        // answered at once. The list is exchanged for an empty one first, so nothing such a
        // callback does can change the list being walked. After a failure each callback gets null.
        for (auto& ready : std::exchange(waiting_, {})) ready(environment_.get());
    }

    State state_ = State::Idle;
    HMODULE library_ = nullptr;
    Com<wv::ICoreWebView2Environment> environment_;
    std::vector<std::function<void(wv::ICoreWebView2Environment*)>> waiting_;
};

// Reads a request body from its stream, up to `limit + 1` bytes.
std::string read_stream(IStream* stream, std::size_t limit) {
    if (!stream) return {};
    // The one byte beyond the limit lets the caller tell a body that fits from one that is too
    // long. With a limit of 10, a body of 10 bytes comes back as 10, while a body of 25 comes back
    // as 11 and the rest stays unread.
    std::string body(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < body.size()) {
        ULONG read = 0;
        // Asks for at most 1 MiB at a time, which also keeps the size within ULONG. Read may
        // deliver less than asked, so the loop goes on until the buffer is full, the stream ends
        // with zero bytes, or a read fails; what was read up to then is kept.
        const ULONG wanted = static_cast<ULONG>(std::min<std::size_t>(body.size() - filled, 1 << 20));
        const HRESULT result = stream->Read(body.data() + filled, wanted, &read);
        filled += read;
        if (FAILED(result) || read == 0) break;
    }
    body.resize(filled);
    return body;
}

// What a window's web view is, in the UI thread's hands. Shared with the
// callbacks the runtime holds, which find it gone once the window closed.
struct WebViewState : std::enable_shared_from_this<WebViewState> {
    // The object must be owned by a shared_ptr, because weak_from_this() supplies the pointer the
    // runtime's handlers capture. They hold it weakly, since a strong one would close a circle
    // from state to view to handler and back, and the state would not be destroyed.
    WebViewSetup setup;
    WebViewEvents events;
    Com<wv::ICoreWebView2Environment> environment;
    Com<wv::ICoreWebView2Controller> controller;
    Com<wv::ICoreWebView2> view;
    std::deque<std::string> pending;  // asked before the view was up, in order
    // Set when focus is asked for before there is a controller; controller_ready() then moves the
    // focus.
    bool focus_pending = false;
    // Goes from false to true and not back. Once set, navigate() and the navigation-starting
    // handler both turn packaged addresses away.
    bool left_packaged_pages = false;
    // Pages an earlier run stored (the HTTP cache, service workers, Cache
    // Storage) must not answer for the server: they are cleared before the
    // view first leaves the packaged pages, and navigations wait meanwhile.
    enum class Stored { Untouched, Clearing, Cleared } stored = Stored::Untouched;
    // Clearing calls still unfinished; the one that brings it to zero lets the waiting navigations
    // go.
    int clearing_left = 0;

    // Runs when the window's WebView2 object goes, or just after, if a callback holds the state at
    // that moment. Close() shuts the web view down explicitly instead of waiting for the last COM
    // reference to disappear.
    ~WebViewState() {
        if (controller) controller->Close();
    }

    // Does nothing before the controller exists. No resize is lost by that, because
    // controller_ready() calls it again with the size the parent has by then.
    void fit() {
        if (!controller) return;
        RECT bounds{};
        ::GetClientRect(setup.parent, &bounds);
        controller->put_Bounds(bounds);
    }

    // Decides in a fixed order: wait if the view is not up or is being cleared, refuse a way back
    // to packaged pages, clear stored responses before the first outside address, replace a
    // packaged page that is showing, and otherwise navigate normally. An outside address asked for
    // first thus passes through here twice, before and after the clearing.
    void navigate(const std::string& url) {
        if (!view || stored == Stored::Clearing) {
            pending.push_back(url);
            return;
        }
        const bool packaged = is_packaged(url, true);
        if (packaged && left_packaged_pages) {
            diagnostics().warn("Refused to return to a packaged page: {}", url);
            return;
        }
        if (!packaged && stored == Stored::Untouched) {
            // The address returns to the front, ahead of others already waiting, to keep the order
            // of the requests. It must be queued before the clearing starts: if the DevTools calls
            // fail at once, run_pending() runs inside forget_stored_responses() and has to find it
            // there.
            pending.push_front(url);
            forget_stored_responses(origin_of(url));
            return;
        }
        LPWSTR current = nullptr;
        view->get_Source(&current);
        // Asks the view for its present address rather than remembering it, since links and
        // scripts can move the page without going through navigate().
        if (!packaged && is_packaged(take_text(current), false)) {
            replace_packaged_page(url);
            return;
        }
        view->Navigate(wide(url).c_str());
    }

    void run_pending() {
        // The conditions are tested again on each round because navigate() may start a clearing.
        // It would then put every address back in the queue, and a loop that tested only for an
        // empty queue would not end.
        while (!pending.empty() && view && stored != Stored::Clearing) {
            // Moved into a local and popped before the call, since navigate() may itself change
            // the queue.
            std::string url = std::move(pending.front());
            pending.pop_front();
            navigate(url);
        }
    }

    // Sends both clearing commands without waiting between them and returns; navigations queue up
    // until both have reported. The view must exist, which navigate() has checked. Building the
    // parameters as JSON escapes the origin correctly.
    void forget_stored_responses(const std::string& origin) {
        stored = Stored::Clearing;
        const std::pair<const wchar_t*, std::string> calls[] = {
            {L"Network.clearBrowserCache", "{}"},
            {L"Storage.clearDataForOrigin",
             nlohmann::json{{"origin", origin}, {"storageTypes", "service_workers,cache_storage"}}.dump()},
        };
        // Set to the full number before the first call, because a call that fails at once is
        // counted down within the loop. With two calls it goes 2, 1, 0; counting up call by call
        // would let an early failure reach zero and start navigating before the second command was
        // sent.
        clearing_left = static_cast<int>(std::size(calls));
        std::weak_ptr<WebViewState> weak = weak_from_this();
        for (const auto& [method, parameters] : calls) {
            auto done = text_callback(wv::iid_devtools_method_completed, [weak](HRESULT result, LPCWSTR) {
                auto self = weak.lock();
                if (!self) return S_OK;
                if (FAILED(result))
                    diagnostics().warn("Failed to clear the web view's stored responses: HRESULT {:#010x}",
                                       static_cast<unsigned>(result));
                // A failed command is logged and counted like a finished one, so a failure does
                // not hold the window's navigations back.
                if (--self->clearing_left == 0) {
                    self->stored = Stored::Cleared;
                    self->run_pending();
                }
                return S_OK;
            });
            // When the call is refused, the runtime will not report on it, so the handler is
            // invoked by hand. Otherwise the count would stay above zero, the state would remain
            // Clearing and every later address would wait in the queue.
            if (FAILED(view->CallDevToolsProtocolMethod(method, wide(parameters).c_str(), done.get())))
                done->Invoke(E_FAIL, nullptr);
        }
    }

    // Leaves a packaged page the way location.replace() does, so that it is
    // not left behind in the window's history; with scripts off, an ordinary
    // navigation (and its history entry) has to do.
    void replace_packaged_page(const std::string& url) {
        // Set before the script runs, so a packaged address asked for in the meantime is already
        // refused.
        left_packaged_pages = true;
        // The JSON dump turns the address into a quoted and escaped JavaScript string. setTimeout
        // puts the replacement off until the script has returned, so the value true can be
        // reported before the page goes away.
        const std::string script = "setTimeout(() => location.replace(" + nlohmann::json(url).dump() + ")); true";
        std::weak_ptr<WebViewState> weak = weak_from_this();
        auto done = text_callback(wv::iid_execute_script_completed, [weak, url](HRESULT result, LPCWSTR value) {
            auto self = weak.lock();
            // ExecuteScript reports the result as JSON, so success is the text true. Anything else
            // means the script did not run to its end, and the address is loaded directly.
            if (self && (FAILED(result) || !value || std::wstring_view(value) != L"true"))
                self->view->Navigate(wide(url).c_str());
            return S_OK;
        });
        if (FAILED(view->ExecuteScript(wide(script).c_str(), done.get()))) view->Navigate(wide(url).c_str());
    }

    // Builds the response and completes the request, on the UI thread. The arguments and the
    // deferral are taken by value, so their references are given back when this returns.
    void answer(Com<wv::ICoreWebView2WebResourceRequestedEventArgs> args, Com<wv::ICoreWebView2Deferral> deferral,
                const SchemeResponse& response) {
        // The runtime takes the headers as one text, with lines separated by CR LF and none after
        // the last. Content-Type comes first, followed by the response's other headers in their
        // order.
        std::wstring headers = L"Content-Type: " + wide(response.content_type);
        for (const auto& [name, value] : response.headers) headers += L"\r\n" + wide(name) + L": " + wide(value);
        Com<IStream> content(::SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                                 static_cast<UINT>(response.body.size())));
        Com<wv::ICoreWebView2WebResourceResponse> made;
        if (environment && content &&
            SUCCEEDED(environment->CreateWebResourceResponse(content.get(), response.status,
                                                             wide(reason_phrase(response.status)).c_str(),
                                                             headers.c_str(), made.out())))
            args->put_Response(made.get());
        // Reached whether or not a response could be made. Until the deferral completes, the
        // page's request stays open.
        deferral->Complete();
    }

    // Turns a web view request into a SchemeRequest for the bridge. The event handler returns
    // before the answer is known; the deferral keeps the request open until then, and the shared
    // argument reference keeps the object alive to receive the response.
    void scheme_request(wv::ICoreWebView2WebResourceRequestedEventArgs* raw_args) {
        auto args = Com<wv::ICoreWebView2WebResourceRequestedEventArgs>::share(raw_args);
        Com<wv::ICoreWebView2WebResourceRequest> request;
        Com<wv::ICoreWebView2Deferral> deferral;
        if (FAILED(args->get_Request(request.out())) || FAILED(args->GetDeferral(deferral.out()))) return;

        SchemeRequest asked;
        LPWSTR text = nullptr;
        request->get_Uri(&text);
        asked.uri = take_text(text);
        // Set back to null before each getter, since the previous text has been freed: should the
        // getter fail without writing, take_text() sees null and not the old pointer.
        text = nullptr;
        request->get_Method(&text);
        asked.method = take_text(text);
        // The Origin header as the web view set it for the calling document.
        Com<wv::ICoreWebView2HttpRequestHeaders> headers;
        // The origin stays empty when the request has no such header, so the bridge can tell that
        // case from a named origin.
        BOOL has_origin = FALSE;
        if (SUCCEEDED(request->get_Headers(headers.out())) && headers &&
            SUCCEEDED(headers->Contains(L"Origin", &has_origin)) && has_origin) {
            text = nullptr;
            headers->GetHeader(L"Origin", &text);
            asked.origin = take_text(text);
        }
        asked.window_label = setup.label;
        asked.web_view_label = setup.label;
        Com<IStream> body;
        request->get_Content(body.out());
        // std::function needs a target that can be copied, and Com can only be moved, so the
        // stream sits behind a shared_ptr. The arguments and the deferral below are wrapped for
        // the same reason. Reading consumes the stream: a second read_body call goes on where the
        // first one stopped.
        auto shared_body = std::make_shared<Com<IStream>>(std::move(body));
        // Read on the UI thread, where the bridge reads it (before any await).
        asked.read_body = [shared_body](std::size_t limit) { return read_stream(shared_body->get(), limit); };

        std::weak_ptr<WebViewState> weak = weak_from_this();
        auto pending = std::make_shared<std::pair<Com<wv::ICoreWebView2WebResourceRequestedEventArgs>,
                                                  Com<wv::ICoreWebView2Deferral>>>(std::move(args),
                                                                                    std::move(deferral));
        // May be called on any thread, because it only queues the answer for the UI thread. It is
        // meant for one call: the answer moves the arguments and the deferral out of the shared
        // pair.
        SchemeRespond respond = [weak, pending](SchemeResponse response) {
            UiPost::instance().post([weak, pending, response = std::move(response)] {
                // The window may have closed while the bridge was working. The request is then
                // completed without a response, so that it does not stay open.
                if (auto self = weak.lock())
                    self->answer(std::move(pending->first), std::move(pending->second), response);
                else
                    pending->second->Complete();
            });
        };
        if (events.scheme_request)
            events.scheme_request(std::move(asked), std::move(respond));
        else
            respond(SchemeResponse{404, "text/plain", {}, "Not Found"});
    }

    // Finishes the setup once the controller exists. Settings, page script, request filter and
    // event handlers are put in place before the first Navigate, so that the start page already
    // loads under them. If no view can be had, it stops early and addresses keep waiting in the
    // queue.
    void controller_ready(wv::ICoreWebView2Controller* made) {
        controller = Com<wv::ICoreWebView2Controller>::share(made);
        if (FAILED(controller->get_CoreWebView2(view.out())) || !view) {
            diagnostics().error("WebView2 gave no web view for window {}", setup.label);
            return;
        }
        Com<wv::ICoreWebView2Settings> settings;
        if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
            settings->put_IsScriptEnabled(setup.javascript);
            settings->put_AreDevToolsEnabled(setup.devtools);
            // Pages talk to us over the scheme only: no host objects, no messages.
            settings->put_AreHostObjectsAllowed(FALSE);
            settings->put_IsWebMessageEnabled(FALSE);
            settings->put_IsZoomControlEnabled(FALSE);
            // The default context menu stays, as it does on Linux.
        }
        std::weak_ptr<WebViewState> weak = weak_from_this();
        view->AddScriptToExecuteOnDocumentCreated(
            wide(setup.page_script).c_str(),
            text_callback(wv::iid_add_script_completed, [](HRESULT result, LPCWSTR) {
                if (FAILED(result))
                    diagnostics().error("The page script was not added: HRESULT {:#010x}",
                                        static_cast<unsigned>(result));
                return S_OK;
            }).get());

        // Each registration overwrites the same token. Tokens serve to remove a handler, and these
        // handlers stay for as long as the view does.
        wv::EventToken token{};
        const std::wstring filter = wide(config::packaged_scheme) + L"://*";
        // WebView2 raises WebResourceRequested only for addresses that match a filter. This one
        // covers the packaged scheme with any host and every kind of resource, so scripts, images
        // and fetches reach the bridge as well as documents.
        view->AddWebResourceRequestedFilter(filter.c_str(), wv::web_resource_context_all);
        view->add_WebResourceRequested(
            callback<wv::ICoreWebView2WebResourceRequestedEventHandler, wv::ICoreWebView2*,
                     wv::ICoreWebView2WebResourceRequestedEventArgs*>(
                wv::iid_web_resource_requested_handler,
                [weak](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
                    if (auto self = weak.lock()) self->scheme_request(args);
                    return S_OK;
                })
                .get(),
            &token);
        view->add_NavigationStarting(
            callback<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                     wv::ICoreWebView2NavigationStartingEventArgs*>(
                wv::iid_navigation_starting_handler,
                [weak](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
                    // Once the window showed the server, nothing takes it back
                    // to a packaged page, history.back() included.
                    auto self = weak.lock();
                    if (!self || !self->left_packaged_pages) return S_OK;
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    // Judged by scheme alone, so an address with the packaged scheme and a
                    // different host is stopped too. navigate() refuses the same addresses, but
                    // links, scripts and history moves are caught only here.
                    if (is_packaged(take_text(uri), true)) args->put_Cancel(TRUE);
                    return S_OK;
                })
                .get(),
            &token);
        view->add_ContentLoading(
            callback<wv::ICoreWebView2ContentLoadingEventHandler, wv::ICoreWebView2*,
                     wv::ICoreWebView2ContentLoadingEventArgs*>(
                wv::iid_content_loading_handler,
                [weak](wv::ICoreWebView2* sender, wv::ICoreWebView2ContentLoadingEventArgs*) {
                    auto self = weak.lock();
                    if (!self) return S_OK;
                    LPWSTR uri = nullptr;
                    sender->get_Source(&uri);
                    const std::string url = take_text(uri);
                    // Here the host counts too, so leaving is judged strictly while returning is
                    // refused broadly. The flag is also set when a link or script, and not
                    // navigate(), led the window away.
                    if (!is_packaged(url, false)) self->left_packaged_pages = true;
                    if (self->events.document_replaced) self->events.document_replaced(url);
                    return S_OK;
                })
                .get(),
            &token);
        view->add_DocumentTitleChanged(
            callback<wv::ICoreWebView2DocumentTitleChangedEventHandler, wv::ICoreWebView2*, IUnknown*>(
                wv::iid_document_title_changed_handler,
                [weak](wv::ICoreWebView2* sender, IUnknown*) {
                    auto self = weak.lock();
                    if (!self || !self->events.title_changed) return S_OK;
                    LPWSTR title = nullptr;
                    sender->get_DocumentTitle(&title);
                    self->events.title_changed(take_text(title));
                    return S_OK;
                })
                .get(),
            &token);

        fit();
        controller->put_IsVisible(TRUE);
        if (focus_pending) controller->MoveFocus(wv::move_focus_programmatic);
        // Goes straight to the view and not through navigate(), so the start page comes ahead of
        // the addresses already waiting, which run_pending() then takes up in order.
        view->Navigate(wide(setup.start_url).c_str());
        run_pending();
    }
};

class WebView2 final : public WebView {
public:
    // Holds the one lasting strong reference to the state. Destroying this object therefore ends
    // the state and closes the controller, and the callbacks still held by the runtime find their
    // weak pointers empty.
    explicit WebView2(std::shared_ptr<WebViewState> state) : state_(std::move(state)) {}

    void navigate(const std::string& url) override { state_->navigate(url); }
    void fit_to_parent() override { state_->fit(); }
    void focus() override {
        if (state_->controller)
            state_->controller->MoveFocus(wv::move_focus_programmatic);
        else
            state_->focus_pending = true;
    }
    // WebView2 opens its developer tools in a window of their own and offers
    // no call that closes them: a second toggle leaves them open.
    bool toggle_devtools() override {
        // False when developer tools are not enabled for the window, when the view is not up yet,
        // or when the call fails.
        return state_->setup.devtools && state_->view && SUCCEEDED(state_->view->OpenDevToolsWindow());
    }

private:
    std::shared_ptr<WebViewState> state_;
};

}  // namespace

Result<std::unique_ptr<WebView>> create_web_view(WebViewSetup setup, WebViewEvents events) {
    // WebView2 wants a single-threaded apartment; a thread already set up as
    // one answers S_FALSE, which is fine.
    const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The apartment kind of a thread cannot be changed once set, so a UI thread already in a
    // multithreaded apartment is reported as an error here.
    if (apartment == RPC_E_CHANGED_MODE) return Error{"The UI thread is not a single-threaded COM apartment"};
    // The environment looks for the runtime again when it starts, but a failure there is only
    // logged. Checking here as well lets the caller receive the error as a result.
    if (auto location = wv::locate_runtime(wv::this_machine()); !location) return location.error();
    UiPost::instance();  // made on the UI thread, whose messages it rides

    auto state = std::make_shared<WebViewState>();
    // Filled in before the environment is requested, because the callback can run inside request()
    // when the environment is already there, and it reads the parent window from the setup.
    state->setup = std::move(setup);
    state->events = std::move(events);
    std::weak_ptr<WebViewState> weak = state;
    Environment::instance().request([weak](wv::ICoreWebView2Environment* environment) {
        auto self = weak.lock();
        // Either the window closed while the environment was being made, or there is no
        // environment, which finish() has already logged. In the second case the window stays
        // without a view and its addresses stay queued.
        if (!self || !environment) return;
        self->environment = Com<wv::ICoreWebView2Environment>::share(environment);
        auto completed = callback<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                  wv::ICoreWebView2Controller*>(
            wv::iid_controller_completed, [weak](HRESULT result, wv::ICoreWebView2Controller* controller) {
                auto self = weak.lock();
                // The window closed while its controller was being made, so no reference to the
                // controller is taken.
                if (!self) return S_OK;
                if (FAILED(result) || !controller) {
                    diagnostics().error("WebView2 controller not created for window {}: HRESULT {:#010x}",
                                        self->setup.label, static_cast<unsigned>(result));
                    return S_OK;
                }
                self->controller_ready(controller);
                return S_OK;
            });
        if (const HRESULT started = environment->CreateCoreWebView2Controller(self->setup.parent, completed.get());
            FAILED(started))
            diagnostics().error("WebView2 controller not requested: HRESULT {:#010x}", static_cast<unsigned>(started));
    });
    // Returned while the view may still be coming up. Until it is there, navigate() queues
    // addresses, focus() is remembered, resizing is made up for later and toggle_devtools()
    // answers false.
    return std::unique_ptr<WebView>(new WebView2(std::move(state)));
}

}  // namespace orvanta::shell::win32
