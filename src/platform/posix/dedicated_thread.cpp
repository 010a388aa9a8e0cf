// A thread with a stack of our choosing; std::thread cannot set one.
#include <pthread.h>

#include <cstring>

#include "platform/system.hpp"

namespace orvanta::platform {

namespace {

// Sits on the caller's stack and only borrows its pointers, so the thread must be joined before
// the caller returns.
struct ThreadJob {
    const char* name;
    const std::function<void()>* fn;
    bool failed = false;
};

void* run_job(void* argument) {
    auto* job = static_cast<ThreadJob*>(argument);
    char short_name[16] = {};  // the kernel keeps 15 characters of a thread's name
    // Copying at most 15 characters leaves the final zero in place; pthread_setname_np refuses a
    // longer name rather than shortening it.
    std::strncpy(short_name, job->name, sizeof short_name - 1);
    pthread_setname_np(pthread_self(), short_name);
    try {
        (*job->fn)();
    } catch (...) {
        // An exception leaving a thread's start function would terminate the process.
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

DedicatedThreadOutcome run_on_dedicated_thread(const char* name, std::size_t stack_bytes,
                                               const std::function<void()>& fn) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return DedicatedThreadOutcome::CouldNotCreate;
    ThreadJob job{name, &fn};
    pthread_t thread;
    // A size below PTHREAD_STACK_MIN is refused, and then fn has not run at all.
    const bool created = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, run_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) return DedicatedThreadOutcome::CouldNotCreate;
    // The join also makes the thread's unsynchronised write to failed visible here.
    pthread_join(thread, nullptr);
    return job.failed ? DedicatedThreadOutcome::Failed : DedicatedThreadOutcome::Finished;
}

}  // namespace orvanta::platform
