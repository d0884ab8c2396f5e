// One call at a time per digest or bank. Calls that add a column run without the interpreter
// lock, so two Python threads could otherwise change one digest at once (or read it while the
// other changes it) and corrupt its memory. Each call on a digest or bank marks the object as
// in use for its duration; a call from another thread waits, without the interpreter lock,
// until the object is free. For the binding units only; every function here needs the
// interpreter lock.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vadar {
namespace binding {

// The objects in use, shared by both extension modules through the binding library's shared
// data: a digest of the one module is used by calls of the other.
struct UseRegistry {
    std::vector<std::pair<const void*, std::thread::id>> inUse;  // read and written with the
                                                                 // interpreter lock held
    std::size_t waiting = 0;                                     // likewise
    // POSIX primitives rather than the standard library's: its condition variable's wait is a
    // symbol of a newer C++ runtime than the oldest the wheel is built for.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t released = PTHREAD_COND_INITIALIZER;
    std::size_t releases = 0;  // under `mutex`: a waiter wakes when it has changed
};

inline UseRegistry*& sharedUseRegistry() {
    static UseRegistry* registry = nullptr;  // this module's copy of the shared pointer
    return registry;
}

// In a forked child only the forking thread runs on: the other threads' calls never end there,
// so their marks are dropped (their objects stay as those calls left them) and the lock and
// condition, which another thread may have held at the fork, start afresh.
inline void forgetOtherThreadsAfterFork() noexcept {
    UseRegistry* registry = sharedUseRegistry();
    if (registry == nullptr) return;
    const std::thread::id self = std::this_thread::get_id();
    auto& inUse = registry->inUse;
    inUse.erase(std::remove_if(inUse.begin(), inUse.end(),
                               [&](const std::pair<const void*, std::thread::id>& entry) {
                                   return entry.second != self;
                               }),
                inUse.end());
    registry->waiting = 0;
    registry->mutex = PTHREAD_MUTEX_INITIALIZER;
    registry->released = PTHREAD_COND_INITIALIZER;
}

inline UseRegistry& useRegistry() {
    // The name carries a version: a registry of another layout, from another build of the
    // modules, is never taken for this one.
    static constexpr const char* kName = "vadar.objects_in_use.1";
    UseRegistry*& registry = sharedUseRegistry();
    if (registry == nullptr) {
        void* shared = pybind11::get_shared_data(kName);
        // Made once per process and never freed: calls may use it until the process ends.
        if (shared == nullptr) {
            shared = pybind11::set_shared_data(kName, new UseRegistry());
            pthread_atfork(nullptr, nullptr, forgetOtherThreadsAfterFork);
        }
        registry = static_cast<UseRegistry*>(shared);
    }
    return *registry;
}

// Marks `objects` (native digests or banks; repeats allowed) as in use by this thread until it
// is destroyed, once no other call uses any of them. A call on this same thread that uses one
// already (a signal handler or finaliser run in the middle of a call) would wait for itself:
// it raises RuntimeError instead.
class InUse {
public:
    InUse() = default;
    explicit InUse(const void* object) : single_(object) { mark(); }
    explicit InUse(std::vector<const void*> objects) : many_(std::move(objects)) {
        std::sort(many_.begin(), many_.end());
        many_.erase(std::unique(many_.begin(), many_.end()), many_.end());
        mark();
    }
    InUse(InUse&& other) noexcept
        : single_(std::exchange(other.single_, nullptr)), many_(std::move(other.many_)) {
        other.many_.clear();
    }
    InUse& operator=(InUse&& other) noexcept {
        if (this != &other) {
            release();
            single_ = std::exchange(other.single_, nullptr);
            many_ = std::move(other.many_);
            other.many_.clear();
        }
        return *this;
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { release(); }

    // Waits until no call uses `object`, marking nothing: enough for a call that keeps the
    // interpreter lock from start to end and runs no Python code, since no other call can
    // start on the object before it ends.
    static void awaitFree(const void* object) {
        UseRegistry& registry = useRegistry();
        const auto same = [object](const void* other) { return other == object; };
        while (!registry.inUse.empty() && usedByACall(registry, same)) wait(registry);
    }

private:
    // A call on one object (nearly every call) allocates nothing.
    bool holds(const void* object) const {
        if (single_ != nullptr) return object == single_;
        return std::binary_search(many_.begin(), many_.end(), object);
    }
    bool empty() const { return single_ == nullptr && many_.empty(); }

    void mark() {
        if (empty()) return;
        UseRegistry& registry = useRegistry();
        while (!registry.inUse.empty() && busy(registry)) wait(registry);
        const std::size_t count = single_ != nullptr ? 1 : many_.size();
        registry.inUse.reserve(registry.inUse.size() + count);  // no throw midway
        const std::thread::id self = std::this_thread::get_id();
        if (single_ != nullptr) registry.inUse.emplace_back(single_, self);
        for (const void* object : many_) registry.inUse.emplace_back(object, self);
    }

    bool busy(const UseRegistry& registry) const {
        return usedByACall(registry, [this](const void* object) { return holds(object); });
    }

    template <typename Holds>
    static bool usedByACall(const UseRegistry& registry, Holds holds) {
        bool found = false;
        for (const auto& [object, owner] : registry.inUse) {
            if (!holds(object)) continue;
            if (owner == std::this_thread::get_id()) {
                throw std::runtime_error(
                    "a vadar digest or bank was used by a call while the same thread's earlier "
                    "call was still using it");
            }
            found = true;
        }
        return found;
    }

    // Until some call releases its objects.
    static void wait(UseRegistry& registry) {
        pthread_mutex_lock(&registry.mutex);
        const std::size_t seen = registry.releases;
        pthread_mutex_unlock(&registry.mutex);
        ++registry.waiting;
        {
            pybind11::gil_scoped_release unlocked;
            pthread_mutex_lock(&registry.mutex);
            while (registry.releases == seen) {
                pthread_cond_wait(&registry.released, &registry.mutex);
            }
            pthread_mutex_unlock(&registry.mutex);
        }
        --registry.waiting;
    }

    void release() noexcept {
        if (empty()) return;
        UseRegistry& registry = *sharedUseRegistry();  // made by the call that marked them
        // Each object is in the list once (a second use waits or raises), in no set order.
        auto& inUse = registry.inUse;
        for (std::size_t i = inUse.size(); i-- > 0;) {
            if (!holds(inUse[i].first)) continue;
            inUse[i] = inUse.back();
            inUse.pop_back();
        }
        single_ = nullptr;
        many_.clear();
        if (registry.waiting > 0) wake(registry);
    }

    static void wake(UseRegistry& registry) noexcept {
        pthread_mutex_lock(&registry.mutex);
        ++registry.releases;
        pthread_mutex_unlock(&registry.mutex);
        pthread_cond_broadcast(&registry.released);
    }

    const void* single_ = nullptr;  // the one object of a one-object call
    std::vector<const void*> many_;  // otherwise: sorted, each once
};

}  // namespace binding
}  // namespace vadar
