// Work waiting for the UI thread. The backend runs what take() hands it from
// its loop and wakes the loop only when push() says the queue was empty, so a
// burst of requests costs one wake-up. Owning the work here (not in the
// loop's own sources) lets the backend drop, and so free, whatever is still
// waiting when its loop ends.
//
// Threads: push() from any thread; take() and close() on the UI thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace orvanta::shell {

class UiQueue {
public:
    // True when the caller must wake the loop to take() the work. Once the
    // queue is closed the work is dropped at once and false is returned.
    bool push(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();  // the dropped work's captures are released outside the lock
            return false;
        }
        const bool was_empty = waiting_.empty();
        waiting_.push_back(std::move(fn));
        return was_empty;
    }

    // Everything queued so far, oldest first. Work pushed while it runs waits
    // for the next wake-up, as a loop source added during dispatch does.
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(waiting_, {});
    }

    // The loop has ended: what waits is dropped now, and so is what comes later.
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(waiting_);
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;
    bool closed_ = false;
};

}  // namespace orvanta::shell
