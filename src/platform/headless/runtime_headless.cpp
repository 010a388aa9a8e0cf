/*
 * Stands in for a desktop without drawing anything: windows, dialogs and tray items are entries in
 * one state record guarded by a mutex. Runtime operations edit that record through change(), which
 * wakes whoever waits in wait_until(). Simulated user actions such as closing a window or choosing
 * a tray item are passed to dispatch() instead of being carried out directly. The native loop
 * sleeps on the same condition variable and runs queued work whenever it is woken, until told to
 * quit.
 */
#include "platform/headless/runtime_headless.hpp"

#include <cstdlib>

namespace orvanta::shell::headless {

namespace {

// The record the core files: the label leads to the state, which the
// desktop keeps under its own lock for readers on other threads.
struct HeadlessWindow final : NativeWindow {
    explicit HeadlessWindow(std::string window_label) : label(std::move(window_label)) {}
    std::string label;
};

// The unchecked cast relies on create_window(), which registers its records as HeadlessWindow.
const std::string& label_of(NativeWindow& window) { return static_cast<HeadlessWindow&>(window).label; }

}  // namespace

// Returns a copy, so the caller can read it without holding the lock.
DesktopState HeadlessRuntime::state() {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool HeadlessRuntime::wait_until(const std::function<bool(const DesktopState&)>& holds,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns at once if the condition already holds, and false if it still does not at the limit.
    // `holds` runs under the lock, so it must not call back into methods that take it, such as
    // state().
    return changed_.wait_for(lock, limit, [&] { return holds(shown_); });
}

void HeadlessRuntime::close_window(const std::string& label) {
    // The label is captured by value, so the task does not depend on the caller's string. An
    // unknown label does nothing.
    dispatch([this, label] {
        if (NativeWindow* window = window_record(label)) destroy_window(*window);
    });
}

void HeadlessRuntime::minimize_window(const std::string& label) {
    dispatch([this, label] {
        change([&](DesktopState& shown) {
            if (auto found = shown.windows.find(label); found != shown.windows.end()) {
                found->second.minimized = true;
                found->second.focused = false;
            }
        });
    });
}

void HeadlessRuntime::choose_tray_item(const std::string& item_id) {
    dispatch([this, item_id] {
        // The owner is set before the tray spec in create_tray_icon(), so a handler found here has
        // an owner to go with it.
        if (tray_.on_menu_event) tray_.on_menu_event(*tray_owner_, item_id);
    });
}

void HeadlessRuntime::end_session() {
    dispatch([this] { exit_requested(0); });
}

void HeadlessRuntime::show_error_message(const std::string& title, const std::string& message) {
    change([&](DesktopState& shown) { shown.dialogs.push_back({title, message}); });
}

Result<> HeadlessRuntime::create_tray_icon(const AppHandle& app, TrayIconSpec spec) {
    tray_owner_.emplace(app);
    tray_ = std::move(spec);
    change([&](DesktopState& shown) {
        shown.tray_items.clear();
        for (const auto& item : tray_.menu) shown.tray_items.push_back(item.id);
    });
    return {};
}

void HeadlessRuntime::run_native_loop(std::function<void()> first) {
    // Runs before the first wait and without the lock. A wake or quit that arrives meanwhile stays
    // in its flag and is seen by the loop.
    first();
    std::unique_lock lock(mutex_);
    while (!quit_) {
        changed_.wait(lock, [this] { return woken_ || quit_; });
        if (quit_) break;
        // Cleared before the queue runs, not after: a wake that comes during run_queued() sets it
        // again, and the next wait returns immediately. Clearing it afterwards could lose that
        // work.
        woken_ = false;
        // Queued work may call change(), which takes this same lock.
        lock.unlock();
        run_queued();
        lock.lock();
    }
}

void HeadlessRuntime::wake_loop() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
}

void HeadlessRuntime::quit_loop() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    changed_.notify_all();
}

void HeadlessRuntime::create_window(const config::WindowSettings& settings) {
    change([&](DesktopState& shown) {
        WindowState& window = shown.windows[settings.label];
        window.visible = settings.visible;
        window.addresses = {config::packaged_page_uri(settings.start_page)};
    });
    add_window(settings.label, std::make_unique<HeadlessWindow>(settings.label));
}

void HeadlessRuntime::carry_out(NativeWindow& record, WindowRequest request) {
    change([&](DesktopState& shown) {
        WindowState& window = shown.windows[label_of(record)];
        switch (request) {
        case WindowRequest::Show: window.visible = true; break;
        case WindowRequest::Unminimize: window.minimized = false; break;
        case WindowRequest::Focus:
            // Focusing a hidden or minimized window is ignored, so Show or Unminimize has to come
            // first. Otherwise focus is cleared everywhere before it is set, leaving one focused
            // window.
            if (!window.visible || window.minimized) break;
            for (auto& [label, other] : shown.windows) other.focused = false;
            window.focused = true;
            break;
        }
    });
}

void HeadlessRuntime::navigate_window(const std::string&, NativeWindow& window, const std::string& url) {
    change([&](DesktopState& shown) { shown.windows[label_of(window)].addresses.push_back(url); });
}

void HeadlessRuntime::destroy_window(NativeWindow& window) {
    // Copied because the label lives in the window's record, which should not be relied on during
    // window_closed().
    const std::string label = label_of(window);
    change([&](DesktopState& shown) { shown.windows.erase(label); });
    window_closed(label);
}

// Ends the process immediately, without running atexit handlers or static destructors.
void HeadlessRuntime::end_process(int exit_code) { std::_Exit(exit_code); }

// The one place that modifies the shown state. `edit` runs with the lock held, so it must not call
// change() or state() itself. The notification also reaches the native loop, which goes back to
// sleep unless its own flags are set.
void HeadlessRuntime::change(const std::function<void(DesktopState&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(shown_);
    changed_.notify_all();
}

}  // namespace orvanta::shell::headless
