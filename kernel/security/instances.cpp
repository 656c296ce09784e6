/*
 * Keeps a fixed table that maps a peer's node and service to an index, which also names the peer
 * to the plug-in. lookup finds or creates the entry, the setters record decisions and the
 * authenticated socket under that index, and release frees it for reuse. One mutex guards the
 * table and the free-slot hint. An index is valid only until its peer is released, after which
 * another peer may get it.
 */
#include "kernel/security/instances.h"

#include <cstring>
#include <mutex>

namespace dunax::security::instances {

namespace {

struct Instance {
    bool used = false;
    char node[DUNAX_NAME_LEN] = {};
    char service[DUNAX_NAME_LEN] = {};
    int16_t status = 0;
    // -1 until the peer authenticates; authenticated() also demands sock >= 0, so an unset entry
    // matches no socket.
    int32_t authenticated_sock = -1;
};

std::mutex g_mu;
Instance g_table[kCount];
// A hint where the search for a free slot starts; the slot it names may be in use.
int g_lowest_free = 0;

// Compares the whole arrays, so bytes after a terminator count: two equal names with different
// padding are different peers.
bool same(const Instance& in, const DUNAX_ADDRESS& peer) {
    return std::memcmp(in.node, peer.node, DUNAX_NAME_LEN) == 0 &&
           std::memcmp(in.service, peer.service, DUNAX_NAME_LEN) == 0;
}

bool valid(int index) { return index >= 0 && index < kCount; }

}  // namespace

int lookup(const DUNAX_ADDRESS& peer, const Plugin* plugin) noexcept {
    std::lock_guard lk(g_mu);
    for (int i = 0; i < kCount; ++i) {
        if (!g_table[i].used) {
            if (i < g_lowest_free) g_lowest_free = i;
            continue;
        }
        if (same(g_table[i], peer)) return i;
    }
    // The lowest free index may point at a used one after a release lowered
    // it past others; the next free one at or above it is taken.
    int i = g_lowest_free;
    while (i < kCount && g_table[i].used) ++i;
    // Example: 0, 1 and 2 are used and 0 is released. The next new peer takes 0 and the hint
    // becomes 1; the one after skips 1 and 2 and takes 3.
    if (i >= kCount) return -1;
    Instance& in = g_table[i];
    in = Instance{};
    in.used = true;
    std::memcpy(in.node, peer.node, DUNAX_NAME_LEN);
    std::memcpy(in.service, peer.service, DUNAX_NAME_LEN);
    // The plug-in is called with g_mu held, so it must not call back into this table on the same
    // thread: the mutex is not recursive.
    if (plugin) plugin->add_instance(i);
    g_lowest_free = i + 1;
    return i;
}

// An index out of range or since released reads as -1, which callers treat as refused.
int16_t status(int index) noexcept {
    std::lock_guard lk(g_mu);
    return valid(index) && g_table[index].used ? g_table[index].status : int16_t(-1);
}

void set_status(int index, int16_t s) noexcept {
    std::lock_guard lk(g_mu);
    if (valid(index) && g_table[index].used) g_table[index].status = s;
}

void set_authenticated(int index, int32_t sock) noexcept {
    std::lock_guard lk(g_mu);
    if (valid(index) && g_table[index].used) g_table[index].authenticated_sock = sock;
}

bool authenticated(const DUNAX_ADDRESS& peer, int32_t sock) noexcept {
    std::lock_guard lk(g_mu);
    for (const Instance& in : g_table)
        if (in.used && same(in, peer)) return sock >= 0 && in.authenticated_sock == sock;
    return false;
}

void release(const DUNAX_ADDRESS& peer, const Plugin* plugin) noexcept {
    std::lock_guard lk(g_mu);
    for (int i = 0; i < kCount; ++i) {
        if (!g_table[i].used || !same(g_table[i], peer)) continue;
        // The slot is cleared before the plug-in hears of it, and the loop goes on to cover the
        // rest of the table.
        g_table[i] = Instance{};
        if (plugin) plugin->rem_instance(i);
        if (i < g_lowest_free) g_lowest_free = i;
    }
}

int in_use() noexcept {
    std::lock_guard lk(g_mu);
    int n = 0;
    for (const Instance& in : g_table) n += in.used ? 1 : 0;
    return n;
}

// The plug-in is not told, so it keeps whatever it holds for the old indexes.
void testing_reset() noexcept {
    std::lock_guard lk(g_mu);
    for (Instance& in : g_table) in = Instance{};
    g_lowest_free = 0;
}

}  // namespace dunax::security::instances
