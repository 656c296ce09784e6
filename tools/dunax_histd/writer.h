// dunax_histd: the writer thread. Values handed to it are written in
// batches, one transaction each, at least every commit-seconds and whenever
// commit-values are pending; between batches it deletes values older than
// the retention, one bounded batch of one series at a time, so that neither
// the writes nor the requests (which read through a store of their own)
// wait for a long delete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "store.h"

namespace histd {

class Writer {
public:
    Writer(const Config& config, std::unique_ptr<Store> store, bool verbose);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The id of a series (before start() only: the store is not shared).
    int64_t series(const std::string& device, const std::string& tag, std::string* err);
    void start();
    void add(Sample s);
    void add(std::vector<Sample>* batch);  // taken over, left empty
    // Writes what is pending and ends the thread.
    void stop();

    int64_t committed() const { return committed_; }

private:
    void run();
    bool commit(std::vector<Sample>* batch);
    void retention_step(int64_t now_ms);

    const Config& config_;
    std::unique_ptr<Store> store_;
    bool verbose_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Sample> pending_;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<int64_t> committed_{0};
    // Retention: the series still to be trimmed in this round.
    std::vector<int64_t> to_trim_;
    int64_t trim_before_ = 0;
    int64_t deleted_this_round_ = 0;
    int64_t next_round_ms_ = 0;
};

int64_t now_ms();

}  // namespace histd
