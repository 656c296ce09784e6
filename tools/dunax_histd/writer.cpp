/*
 * Gathers samples from other threads in a pending list, which one background thread moves to the
 * store in batches, trimming old values in between. mutex_ guards only pending_ and stopping_; the
 * store and the trimming state belong to the thread from start() on. A batch that could not be
 * written stays with the thread and is tried again with newer values behind it. stop() makes one
 * last attempt to write and joins the thread. The config is held by reference and must outlive the
 * writer.
 */
#include "writer.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace histd {

namespace {
// Pending values kept while the database cannot be written; beyond this the
// oldest are dropped (and said so), so that memory stays bounded.
constexpr size_t kMaxPending = 10'000'000;
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
}  // namespace

// Wall clock time, comparable with stored times but able to jump when the clock is set; run()
// therefore times its commits with steady_clock.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Writer::Writer(const Config& config, std::unique_ptr<Store> store, bool verbose)
    : config_(config), store_(std::move(store)), verbose_(verbose) {}

// The thread uses the members, so it must end before they are destroyed. After an explicit stop()
// this finds nothing to join.
Writer::~Writer() { stop(); }

int64_t Writer::series(const std::string& device, const std::string& tag, std::string* err) {
    return store_->series(device, tag, err);
}

void Writer::start() {
    // Makes the first retention round due at once. It is set before the thread exists and so needs
    // no lock.
    next_round_ms_ = now_ms();
    thread_ = std::thread([this] { run(); });
}

void Writer::add(Sample s) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(s));
    if (pending_.size() >= static_cast<size_t>(config_.commit_values)) wake_.notify_one();
}

void Writer::add(std::vector<Sample>* batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping into an empty list avoids moving the elements one by one and leaves the old buffer
    // to the caller for reuse.
    if (pending_.empty())
        pending_.swap(*batch);
    else
        pending_.insert(pending_.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
    batch->clear();
    if (pending_.size() > kMaxPending) {
        // The store falls behind: the oldest tenth goes, and is reported.
        const size_t drop = pending_.size() / 10;
        // Erasing from the front moves all that remain, so a tenth goes at once rather than a few
        // on every call: 10,000,001 pending values lose 1,000,000.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        std::fprintf(stderr, "dunax_histd: %zu values dropped: the database falls behind\n", drop);
    }
    if (pending_.size() >= static_cast<size_t>(config_.commit_values)) wake_.notify_one();
}

// The flag is set under the mutex so that the thread cannot miss it between testing its condition
// and going to sleep. The join is outside the lock because the thread needs the mutex to finish.
void Writer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// On false the batch is left as it was for another try; on true it is empty.
bool Writer::commit(std::vector<Sample>* batch) {
    if (batch->empty()) return true;
    std::string err;
    if (!store_->write(*batch, &err)) {
        std::fprintf(stderr, "dunax_histd: %zu values not written yet: %s\n", batch->size(), err.c_str());
        return false;
    }
    committed_ += static_cast<int64_t>(batch->size());
    if (verbose_) {
        std::printf("committed %zu values (%" PRId64 " in all)\n", batch->size(), committed_.load());
        std::fflush(stdout);
    }
    batch->clear();
    return true;
}

// Each call does one small thing, either starting a round or trimming one batch of one series, so
// that run() can commit in between.
void Writer::retention_step(int64_t now) {
    if (config_.retention <= 0) return;
    std::string err;
    if (to_trim_.empty()) {
        if (now < next_round_ms_) return;
        next_round_ms_ = now + static_cast<int64_t>(config_.retention_seconds * 1000);
        // The cutoff is fixed for the whole round, so all series are trimmed to the same time: a
        // retention of 3600 seconds puts it 3,600,000 ms back.
        trim_before_ = now - static_cast<int64_t>(config_.retention * 1000);
        deleted_this_round_ = 0;
        if (!store_->all_series(&to_trim_, &err)) {
            std::fprintf(stderr, "dunax_histd: retention: %s\n", err.c_str());
            to_trim_.clear();
        }
        return;
    }
    const int64_t series = to_trim_.back();
    const int64_t deleted = store_->trim(series, trim_before_, config_.retention_batch, &err);
    if (deleted < 0) {
        std::fprintf(stderr, "dunax_histd: retention: %s\n", err.c_str());
        // A series that fails is left for the next round, since trying it again at once could hold
        // up the others.
        to_trim_.pop_back();
        return;
    }
    deleted_this_round_ += deleted;
    if (deleted < config_.retention_batch) {
        to_trim_.pop_back();  // this series is done; a full batch means more may be left
        if (to_trim_.empty() && verbose_ && deleted_this_round_ > 0) {
            std::printf("retention deleted %" PRId64 " values\n", deleted_this_round_);
            std::fflush(stdout);
        }
    }
}

void Writer::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(config_.commit_seconds));
    const size_t enough = static_cast<size_t>(config_.commit_values);
    std::vector<Sample> batch;  // taken from pending_, not yet written
    auto due = Clock::now() + period;
    for (;;) {
        bool stopping = false, take = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With retention work left, only look whether values wait.
            const auto until = to_trim_.empty() ? due : Clock::now();
            // A time already reached makes this test the condition and return without sleeping, so
            // trimming goes on at full speed while series are left.
            wake_.wait_until(lock, until, [&] { return stopping_ || pending_.size() >= enough; });
            stopping = stopping_;
            take = stopping || Clock::now() >= due || pending_.size() >= enough;
            if (take) {
                // Appending keeps values from a failed commit in front, so the batch stays in
                // order of arrival and the oldest are dropped first.
                batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                             std::make_move_iterator(pending_.end()));
                pending_.clear();
            }
        }
        if (take) {
            due = Clock::now() + period;
            // The mutex is free here, so add() does not wait for the database.
            if (!commit(&batch)) {
                if (stopping) {
                    std::fprintf(stderr, "dunax_histd: %zu values lost at stop\n", batch.size());
                    return;
                }
                if (batch.size() > kMaxPending) {
                    const size_t drop = batch.size() - kMaxPending;
                    std::fprintf(stderr, "dunax_histd: %zu values dropped: the database cannot be written\n", drop);
                    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(drop));
                }
                // Sets a shorter or longer wait than the usual period after a failure; enough new
                // pending values still end it early.
                due = Clock::now() + kRetryAfterFailure;
            }
        }
        if (stopping) return;
        retention_step(now_ms());
    }
}

}  // namespace histd
