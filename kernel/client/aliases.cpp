// Small client operations of their own: sleeps, the version text,
// the historian status mapping and in-place upper-casing.
#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "kernel/client/aliases.h"

namespace {

constexpr char kClientVersion[] = "V12.0";
constexpr int32_t kDbstLowest = -72;      // first status of the table
constexpr int32_t kDbstNoValue = -32768;  // the historian's "no value"

// The historian status table, indexed by status + 72, for statuses -72 to 0.
constexpr std::array<int32_t, 73> make_dbst_table() {
    std::array<int32_t, 73> t{};
    for (auto& v : t) v = -6;
    auto set = [&t](std::initializer_list<int32_t> statuses, int32_t value) {
        for (int32_t s : statuses) t[static_cast<size_t>(s - kDbstLowest)] = value;
    };
    set({-23}, -23);
    set({-52, -51, -20, -13}, -13);
    set({-55, -5}, -5);
    set({-56, -4}, -4);
    set({-63, -62, -58, -49, -48, -47, -42, -41, -39, -38, -37, -36, -35, -33, -30, -29, -26,
         -18, -3},
        -3);
    set({-65, -64, -61, -60, -59, -54, -43, -2, -1, 0}, -1);
    return t;
}
constexpr std::array<int32_t, 73> kDbstTable = make_dbst_table();

}  // namespace

namespace dunax::client {

void sleep_seconds(uint32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void sleep_milliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char* client_version() { return kClientVersion; }

int32_t historian_status(const int32_t* status) {
    if (!status) return -6;
    const int32_t s = *status;
    if (s == kDbstNoValue) return -1;
    if (s < kDbstLowest || s > 0) return -6;
    return kDbstTable[static_cast<size_t>(s - kDbstLowest)];
}

}  // namespace dunax::client
