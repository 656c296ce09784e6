// A recursive mutex with timed waits that knows its owner, so that a
// release by a thread that does not hold it is refused instead of
// undefined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dunax {

class RecursiveMutex {
public:
    static constexpr int64_t kNoLimit = -1;

    // Waits up to timeout_ms (kNoLimit or any negative value: no limit);
    // false on time-out.
    bool lock(int64_t timeout_ms = kNoLimit) noexcept {
        const auto self = std::this_thread::get_id();
        std::unique_lock lk(mu_);
        if (owner_ == self) {
            if (depth_ == UINT32_MAX) return false;
            ++depth_;
            return true;
        }
        auto free = [&] { return owner_ == std::thread::id(); };
        if (timeout_ms < 0) {
            cv_.wait(lk, free);
        } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), free)) {
            return false;
        }
        owner_ = self;
        depth_ = 1;
        return true;
    }

    // False when the calling thread does not hold it.
    bool unlock() noexcept {
        std::lock_guard lk(mu_);
        if (owner_ != std::this_thread::get_id() || depth_ == 0) return false;
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            cv_.notify_one();
        }
        return true;
    }

    bool held_by_caller() noexcept {
        std::lock_guard lk(mu_);
        return owner_ == std::this_thread::get_id();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread::id owner_;
    uint32_t depth_ = 0;
};

}  // namespace dunax
