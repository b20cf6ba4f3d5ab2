/*
 * Runs a std::function on a POSIX thread, optionally named and with a chosen stack size. The name
 * and the function reach the new thread in a heap StartData, which thread_main takes over and
 * frees once the function returns. A NativeThread owns its pthread through Impl, whose joinable
 * flag makes join and detach act only once. The destructor joins, so dropping a thread object
 * waits for its function unless the thread was detached.
 */
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "platform/Thread.h"

namespace platform {

struct NativeThread::Impl {
    pthread_t thread{};
    bool joinable = false;
};

namespace {

struct StartData {
    std::string name;
    std::function<void()> fn;
};

void* thread_main(void* arg) {
    std::unique_ptr<StartData> data(static_cast<StartData*>(arg));
    // Linux thread names hold 15 characters plus the terminator, so a longer name is cut rather
    // than rejected.
    if (!data->name.empty()) pthread_setname_np(pthread_self(), data->name.substr(0, 15).c_str());
    data->fn();
    return nullptr;
}

}  // namespace

NativeThread::NativeThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeThread::~NativeThread() {
    join();
}

Result<std::unique_ptr<NativeThread>> NativeThread::spawn(std::string name, std::size_t stack_size,
                                                          std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    auto impl = std::make_unique<Impl>();
    auto* data = new StartData{std::move(name), std::move(fn)};
    if (rc == 0) rc = pthread_create(&impl->thread, &attr, thread_main, data);
    pthread_attr_destroy(&attr);
    // The thread never started, so the start data is still this function's to free.
    if (rc != 0) {
        delete data;
        return fail(std::strerror(rc));
    }
    impl->joinable = true;
    return std::unique_ptr<NativeThread>(new NativeThread(std::move(impl)));
}

Result<void> NativeThread::spawn_detached(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* data = new StartData{{}, std::move(fn)};
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, data);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete data;
        return fail(std::strerror(rc));
    }
    return {};
}

void NativeThread::detach() {
    if (impl_ && impl_->joinable) {
        pthread_detach(impl_->thread);
        impl_->joinable = false;
    }
}

void NativeThread::join() {
    if (impl_ && impl_->joinable) {
        pthread_join(impl_->thread, nullptr);
        impl_->joinable = false;
    }
}

}  // namespace platform
