// Recent values of one tag, kept for history requests: a bounded ring of
// samples taken at a fixed period, oldest first.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "tag_model.h"

namespace dlgpsim {

struct Sample {
    double time;  // seconds since 1970
    Value value;
};

class HistoryRing {
public:
    explicit HistoryRing(size_t capacity) : capacity_(capacity ? capacity : 1) {}
    // Adds a sample; the oldest goes when the ring is full. Samples come in
    // time order.
    void add(double time, Value v) {
        if (samples_.size() == capacity_) samples_.pop_front();
        samples_.push_back(Sample{time, std::move(v)});
    }
    // At most max samples whose time lies in [from, to], oldest first.
    std::vector<const Sample*> range(double from, double to, size_t max) const {
        std::vector<const Sample*> out;
        for (const Sample& s : samples_) {
            if (out.size() >= max) break;
            if (s.time >= from && s.time <= to) out.push_back(&s);
        }
        return out;
    }
    size_t size() const { return samples_.size(); }

private:
    size_t capacity_;
    std::deque<Sample> samples_;
};

}  // namespace dlgpsim
