/*
 * Keeps a fixed table of logical devices and, for each, the addresses and connected flags of the
 * processes that serve it. find_device turns a name into an index, filling a free slot when asked,
 * and most other calls work on that index: connect_service opens a connection, device_transaction
 * routes and exchanges a request, and disconnect_device ends the connections and frees the slot.
 * Code that nests locks takes the table mutex first, then the entry's, then the peer's exchange
 * lock. Connected flags go up and down through mark(), so that the user count of each peer address
 * follows them.
 */
#include "kernel/client/device_table.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "kernel/client/boundary.h"
#include "kernel/client/logical_devices.h"
#include "kernel/client/strings.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/client/transport_link.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/transport/peers.h"

namespace dunax::client {

namespace {

constexpr char kManagerService[] = "DUNAXMANAGER";  // DUNAXManager, upper-cased
// Indexed by kind minus kScanner, so the order must stay that of kScanner, kStore and kForward.
constexpr const char* kSfSuffix[3] = {"_SC", "_ST", "_FW"};

// Held while slots are searched, filled or freed. Where an entry's mutex is needed as well, this
// one is taken first; the opposite order could deadlock with remove_device or entry_copy.
std::recursive_mutex g_table_mu;
// A slot counts as free while its DLGP node is empty, and as named once its device field is set.
// find_device tests the first to add and the second to match.
DUNAX_DEVICE_ENTRY g_entries[kMaxDevices];
// The entry mutexes live beside the table so that a thread that still
// waits on one while its entry is freed waits on a valid object; the
// entries' own mutex field stays null.
std::recursive_mutex g_entry_mu[kMaxDevices];
// Handed to the peer as the sleep time of a disconnect message; atomic, so it is read and set
// without the table mutex.
std::atomic<uint32_t> g_disconnect_ms{kDefaultDisconnectMs};

std::shared_mutex& exchange_lock(const char* node, const char* service) {
    return transport::peers::exchange_lock(node, service);
}

// The exchange lock of each process of each entry, with the address it was
// looked up for, so that a transaction finds it without a look-up by name.
// Peers' locks live to process end. Under the entry's lock.
struct KnownExchange {
    DUNAX_ADDRESS address{};
    std::shared_mutex* lock = nullptr;
};
// Has no column for DUNAX_SVC_MANAGER itself, so a kind used as index here must lie below it.
KnownExchange g_known_exchange[kMaxDevices][DUNAX_SVC_MANAGER];

std::shared_mutex& entry_exchange_lock(int index, int kind) {
    KnownExchange& k = g_known_exchange[index][kind];
    const DUNAX_ADDRESS& a = g_entries[index].process[kind];
    // The address is compared because a freed slot can be filled again for another device, and the
    // lock kept for the old peer would then guard the wrong exchange. The whole struct is
    // compared, so a difference in bytes behind a terminator costs no more than a second look-up.
    if (!k.lock || std::memcmp(&k.address, &a, sizeof a) != 0) {
        k.lock = &exchange_lock(a.node, a.service);
        k.address = a;
    }
    return *k.lock;
}

int peer_users(const DUNAX_ADDRESS& a) { return transport::peers::users(a); }

// Takes a lock; a failed wait pushes 4006 and the caller goes on without it.
class Guard {
public:
    Guard(std::recursive_mutex& m, DUNAX_ERRBLK* blk) noexcept : m_(m) {
        try {
            m_.lock();
            owned_ = true;
        } catch (...) {
            push(blk, err::DEVICE_MUTEX_WAIT_FAILED);
        }
    }
    ~Guard() {
        // Unlocking a mutex that this thread failed to take is undefined behaviour, so the
        // destructor acts on owned_ and not on the mere existence of the guard.
        if (owned_) m_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::recursive_mutex& m_;
    bool owned_ = false;
};

// The field is a plain int32_t in a shared struct, and connect_service reads it without the
// entry's lock; going through atomic_ref keeps that read well defined against the stores in
// mark().
std::atomic_ref<int32_t> connected(int index, int kind) {
    return std::atomic_ref<int32_t>(g_entries[index].connected[kind]);
}
std::atomic_ref<int32_t> scanner_field(int index) {
    return std::atomic_ref<int32_t>(g_entries[index].scannerEnabled);
}

bool valid_index(int index) { return index >= 0 && index < kMaxDevices; }

void clear_entry(DUNAX_DEVICE_ENTRY* e) {
    std::memset(e, 0, sizeof *e);
    // -1 is also what no_write_state returns for a bad index, so a fresh entry and no entry look
    // the same to its caller. Zeroing alone would leave 0, a state of its own.
    e->noWriteState = -1;
}

// Marks one process of an entry connected or not, keeping the count of
// users of its address. The caller holds the entry's lock.
void mark(int index, int kind, bool on) {
    std::atomic_ref<int32_t> c = connected(index, kind);
    // A repeated call must not count twice. Marking on twice and off once adds 1 and takes 1 away,
    // so the count returns to where it was; without this test it would stay one too high and the
    // last user would not be seen as the last.
    if ((c.load() != 0) == on) return;
    c.store(on ? 1 : 0);
    // Kinds above kForward have a connected flag but take no part in the user counts.
    if (kind > kForward) return;
    // The address is read from the entry at this moment, so it must be the same when the flag goes
    // down as when it went up; otherwise one peer keeps a user it lost and another loses one it
    // did not have.
    transport::peers::add_users(g_entries[index].process[kind], on ? 1 : -1);
}

void build_notification(DUNAX_MSG_HEADER* h, int32_t trans_type, const DUNAX_ADDRESS& dest) {
    transport::peers::build_notification(h, trans_type, dest);
}

// The process a request goes to and the one its replies come from, by
// transaction type; false for a type that is not routed.
bool route(int index, int32_t trans_type, int32_t access, int32_t frequency, bool wants_reply,
           int* dest, int* source) {
    const bool sf = scanner_field(index).load() != 0;
    switch (trans_type) {
    // An asynchronous GET with frequency 1 or more goes to the scanner when that is switched on,
    // yet its replies still come from the DLGP. With frequency 0, or with the scanner off, both
    // ends are the DLGP.
    case DUNAX_TT_GET:
        *dest = (access == DUNAX_ACCESS_ASYNC && frequency >= 1 && sf) ? kScanner : kDlgp;
        *source = kDlgp;
        return true;
    case DUNAX_TT_GETHIST:
        *dest = *source = kHistory;
        return true;
    case DUNAX_TT_PUT:
        *dest = *source = kDlgp;
        return true;
    case DUNAX_TT_DECL:
    // Here a negative frequency selects the scanner, unlike GET: with the scanner on, -1 goes to
    // the scanner and 5 goes to the DLGP. Both types share the case so that a cancel reaches the
    // process that took the declaration, as long as the frequency and the switch are unchanged.
    case DUNAX_TT_CANC:
        *dest = *source = (frequency < 0 && sf) ? kScanner : kDlgp;
        return true;
    // A source of -1 means no reply is expected; device_transaction then neither waits nor touches
    // a receiving connection.
    case DUNAX_TT_MSG:
        *dest = sf ? kScanner : kDlgp;
        *source = wants_reply ? *dest : -1;
        return true;
    case DUNAX_TT_STOPGET:
    case DUNAX_TT_STOPPUT:
        *dest = sf ? kScanner : kDlgp;
        *source = -1;
        return true;
    default:
        return false;
    }
}

}  // namespace

uint32_t next_transnum() noexcept { return msg::new_transnum(); }

bool initialised() noexcept { return identity::application_address().node[0] != '\0'; }

// Wipes the slots without mark(), so user counts of peers are not lowered; it belongs before the
// first connection is marked. It also sets noWriteState to -1, which static zero initialisation
// does not.
void table_init() noexcept {
    std::lock_guard lk(g_table_mu);
    for (auto& e : g_entries) clear_entry(&e);
}

uint32_t disconnect_time() noexcept { return g_disconnect_ms.load(); }
// Returns the value just stored, not the one it replaced.
uint32_t set_disconnect_time(uint32_t ms) noexcept {
    g_disconnect_ms.store(ms);
    return ms;
}

// Fills the scanner, store and forward addresses from the DLGP's: same node, and a service made of
// a stem plus suffix. The caller holds the lock that protects the entry. Nothing is done once the
// scanner node is set, so addresses that may already be connected and counted are not rewritten.
void derive_sf_services(DUNAX_DEVICE_ENTRY* e) noexcept {
    if (e->process[kScanner].node[0]) return;
    const char* s = e->process[kDlgp].service;
    const size_t len = strnlen(s, DUNAX_NAME_LEN);
    char stem[kShortStem + 1] = {};
    // A service name of up to kShortStem characters is the stem as it stands. A longer one loses
    // its first three characters, and what is left is cut to kShortStem; the zeroed extra byte of
    // stem terminates it in either case.
    if (len <= static_cast<size_t>(kShortStem))
        std::memcpy(stem, s, len);
    else
        std::memcpy(stem, s + 3, std::min<size_t>(kShortStem, len - 3));
    for (int k = kScanner; k <= kForward; ++k) {
        DUNAX_ADDRESS& a = e->process[k];
        std::memcpy(a.node, e->process[kDlgp].node, DUNAX_NAME_LEN);
        std::memset(a.service, 0, DUNAX_NAME_LEN);
        std::snprintf(a.service, DUNAX_NAME_LEN, "%s%s", stem, kSfSuffix[k - kScanner]);
    }
}

// Returns the index of the named device, or a negative code. kTableFull also stands for a null
// name and for a name not found when add is false, so callers that do not add test for a negative
// value. The scanner argument applies to a new entry; one already in the table keeps its switch.
int find_device(const char* device, bool add, bool scanner, DUNAX_ERRBLK* blk) noexcept {
    if (!device) return kTableFull;
    Guard table(g_table_mu, blk);
    int avail = -1;
    for (int i = 0; i < kMaxDevices; ++i) {
        if (std::strncmp(g_entries[i].device, device, DUNAX_NAME_LEN) == 0 && g_entries[i].device[0])
            return i;
        // The first free slot is remembered but the scan goes on, because the name may stand
        // further down. With slot 0 taken, slot 1 free and the device in slot 2, avail becomes 1
        // and 2 is still returned; stopping at 1 would enter the device twice.
        if (add && avail < 0 && g_entries[i].process[kDlgp].node[0] == '\0') avail = i;
    }
    if (!add || avail < 0) return kTableFull;

    DUNAX_DEVICE_ENTRY& e = g_entries[avail];
    // A separate block, so that an error already in the caller's block is not mistaken for a
    // failed look-up.
    DUNAX_ERRBLK priv = cleared_block();
    devices::view_device(device, e.process[kDlgp].node, e.process[kDlgp].service,
                      e.process[kHistory].service, &priv);
    diag_hooks::trace("[FindDeviceInList] We just scanned the logical devices to add ProcID[%s:%s] as the DLGP",
          e.process[kDlgp].node, e.process[kDlgp].service);
    if (failed(priv)) {
        // The look-up writes straight into the slot, so a failure wipes it again; a DLGP node left
        // behind would keep the slot from being found free.
        clear_entry(&e);
        append_block(blk, priv);
        return kNotInFile;
    }
    // The look-up was given no node field for the history process or the manager; both take the
    // DLGP's node.
    std::memcpy(e.process[kHistory].node, e.process[kDlgp].node, DUNAX_NAME_LEN);
    std::memcpy(e.manager.node, e.process[kDlgp].node, DUNAX_NAME_LEN);
    set_field(e.manager.service, kManagerService, DUNAX_NAME_LEN);
    set_field(e.device, device, DUNAX_NAME_LEN);
    derive_sf_services(&e);
    scanner_field(avail).store(scanner ? 1 : 0);
    return avail;
}

bool connect_service(int index, int kind, DUNAX_ERRBLK* blk) noexcept {
    if (!valid_index(index) || kind < kDlgp || kind > kForward) return false;
    // Connected already: the common case of every request, without the lock.
    if (connected(index, kind).load()) return true;
    Guard entry(g_entry_mu[index], blk);
    // Asked again under the lock, since another thread may have finished this connection while
    // this one waited for the entry.
    if (connected(index, kind).load()) return true;
    // The flag, and with it the user count, goes up before the open and comes down again if the
    // open fails. While the open runs, a disconnect for another device at the same address
    // therefore sees this use and leaves the connection alone.
    mark(index, kind, true);
    const DUNAX_ADDRESS a = g_entries[index].process[kind];
    bool ok;
    {
        // Held exclusive, in contrast to the shared hold of a request, and taken while the entry's
        // lock is held. Code that holds an exchange lock must therefore not wait for an entry's
        // lock.
        std::lock_guard x(exchange_lock(a.node, a.service));
        ok = link::open(identity::application_address(), a.node, a.service, blk);
    }
    if (!ok) mark(index, kind, false);
    return ok;
}

bool disconnect_service(int index, int kind, DUNAX_ERRBLK* blk) noexcept {
    if (!valid_index(index) || kind < kDlgp || kind > kForward) return false;
    diag_hooks::trace("[DisconnectDeviceService] DeviceIndex[%d] ServiceType[%d]", index, kind);
    Guard entry(g_entry_mu[index], blk);
    // A process that was not connected counts as success, so disconnect_device can go through the
    // kinds without knowing which of them were in use.
    if (!connected(index, kind).load()) return true;
    bool ok = true;
    const DUNAX_ADDRESS a = g_entries[index].process[kind];
    // A connection that another device (or another process kind of this
    // one) still uses stays open; only this use of it ends.
    if (peer_users(a) <= 1) {
        diag_hooks::trace("[DisconnectDeviceService] Disconnecting Node[%s] Service[%s] SleepTime[%d]", a.node,
              a.service, static_cast<int>(disconnect_time()));
        ok = send_disconnect_msg(a.node, a.service, disconnect_time(), blk);
    }
    // Cleared even when the message could not be sent, so the next request opens the connection
    // anew.
    mark(index, kind, false);
    return ok;
}

void remove_device(int index, DUNAX_ERRBLK* blk) noexcept {
    if (!valid_index(index)) return;
    Guard table(g_table_mu, blk);
    Guard entry(g_entry_mu[index], blk);
    DUNAX_DEVICE_ENTRY& e = g_entries[index];
    diag_hooks::trace("[RemoveDeviceFromList] Name(connected)\nDLGP %s:%s(%d)\nSC %s:%s(%d)\nST %s:%s(%d)\nFW "
          "%s:%s(%d)\nDevice Registered[%s]",
          e.process[kDlgp].node, e.process[kDlgp].service, e.connected[kDlgp],
          e.process[kScanner].node, e.process[kScanner].service, e.connected[kScanner],
          e.process[kStore].node, e.process[kStore].service, e.connected[kStore],
          e.process[kForward].node, e.process[kForward].service, e.connected[kForward],
          e.registered ? "TRUE" : "FALSE");
    // Must come before clear_entry: mark() needs the old flags and addresses to give back each
    // peer's user count. No disconnect message goes out from here.
    for (int k = kDlgp; k <= DUNAX_SVC_MANAGER; ++k) mark(index, k, false);
    clear_entry(&e);
}

// Routes one request, exchanges it and, for a synchronous access with a reply source, waits for
// the answer. Addresses and locks are copied out under the entry's lock, which is then released,
// so a slow peer does not block the entry. The reply pointers are written just when such a wait
// ends in kTxDone; otherwise they keep the caller's values.
int32_t device_transaction(int index, int32_t trans_type, uint32_t trans_num, int32_t timeout,
                           int32_t access, int32_t frequency, const void* request, void** reply,
                           uint32_t* reply_len, DUNAX_ERRBLK* blk) noexcept {
    if (!valid_index(index) || !request) return kTxSendFailed;
    int dest = 0, source = -1;
    DUNAX_ADDRESS d{}, s{};
    std::shared_mutex* xd = nullptr;
    std::shared_mutex* xs = nullptr;
    {
        Guard entry(g_entry_mu[index], blk);
        if (!route(index, trans_type, access, frequency, reply != nullptr, &dest, &source))
            return kTxSendFailed;
        d = g_entries[index].process[dest];
        xd = &entry_exchange_lock(index, dest);
        // Without a reply source both pointers name one lock, which makes the exchange below take
        // a single hold.
        xs = xd;
        if (source >= 0) {
            s = g_entries[index].process[source];
            xs = &entry_exchange_lock(index, source);
        }
    }
    const bool wait = access == DUNAX_ACCESS_SYNC && source >= 0;

    int32_t send_conn = 1, recv_conn = 1;
    void* msg = nullptr;
    uint32_t len = 0;
    // Shared: other requests to the same peers go out and wait for their
    // replies meanwhile; opening and letting go of a connection wait until
    // none is in flight.
    auto exchange = [&] {
        std::shared_lock<std::shared_mutex> ld(*xd, std::defer_lock), ls(*xs, std::defer_lock);
        // Locking one shared_mutex twice from the same thread is undefined, and source and
        // destination are often the same process. When they differ, std::lock takes both without
        // deadlock, even if another request has the two roles reversed.
        if (xd == xs)
            ld.lock();
        else
            std::lock(ld, ls);
        return link::transact(timeout, trans_num, d, &send_conn, request, wait, source >= 0 ? &s : nullptr,
                              &recv_conn, &msg, &len, blk);
    };
    int32_t r = exchange();
    // A connection that its peer closed while this one kept it (a device
    // server that restarted) took nothing of the request: it is opened again
    // and the request sent once more, so the request does not fail for an
    // old connection. Other send failures, and every receive failure (the
    // peer may have acted on the request), end the request as before. The
    // connect takes the exchange lock exclusive, so the request's shared
    // hold has been given up first.
    if (r == kTxSendFailed && link::connection_gone(*blk)) {
        {
            Guard entry(g_entry_mu[index], nullptr);
            // The flag has to go down first, as connect_service returns at once for a connection
            // still marked as open.
            mark(index, dest, false);
        }
        // Removes the error of the first attempt, so that a successful second one does not leave
        // the caller a failed block.
        clear(blk);
        if (!connect_service(index, dest, blk)) return kTxSendFailed;
        // Both are results of the exchange; without the reset, a 0 from the first attempt could
        // mark the new connection as lost.
        send_conn = recv_conn = 1;
        r = exchange();
    }
    {
        // The exchange locks are given up first: a connect holds the entry
        // lock while it waits for the exchange lock.
        Guard entry(g_entry_mu[index], nullptr);
        if (r == kTxSendFailed || !send_conn) mark(index, dest, false);
        // Every receive failure but "nothing arrived" (3090) has closed the
        // connection in the transport, so the next request opens a new one.
        if (source >= 0 && (!recv_conn || (r == kTxReceiveFailed && blk->code[0] != 3090)))
            mark(index, source, false);
    }
    if (r == kTxDone && wait) {
        if (reply) *reply = msg;
        if (reply_len) *reply_len = len;
    }
    return r;
}

// Gives a snapshot that can be used without locks but does not follow later changes. A bad index
// yields a cleared entry, with empty names and noWriteState -1.
DUNAX_DEVICE_ENTRY entry_copy(int index) noexcept {
    DUNAX_DEVICE_ENTRY out;
    clear_entry(&out);
    if (!valid_index(index)) return out;
    Guard table(g_table_mu, nullptr);
    Guard entry(g_entry_mu[index], nullptr);
    out = g_entries[index];
    // The flags are loaded once more through their atomic access, because they can change without
    // the table's mutex.
    for (int k = kDlgp; k <= DUNAX_SVC_MANAGER; ++k) out.connected[k] = connected(index, k).load();
    out.scannerEnabled = scanner_field(index).load();
    return out;
}

DUNAX_ADDRESS process_address(int index, int kind) noexcept {
    DUNAX_ADDRESS out{};
    if (!valid_index(index) || kind < kDlgp || kind > kForward) return out;
    Guard table(g_table_mu, nullptr);
    Guard entry(g_entry_mu[index], nullptr);
    return g_entries[index].process[kind];
}

bool scanner_enabled(int index) noexcept { return valid_index(index) && scanner_field(index).load() != 0; }

// Collects the named devices whose scanner switch is off. The array has room for the whole table,
// so the count cannot run past it.
int plain_devices(int (&out)[kMaxDevices]) noexcept {
    Guard table(g_table_mu, nullptr);
    int n = 0;
    for (int i = 0; i < kMaxDevices; ++i)
        if (g_entries[i].device[0] && scanner_field(i).load() == 0) out[n++] = i;
    return n;
}

// Leaves an empty name for a bad index or a slot that has been freed, so a caller holding an old
// index gets no stale text.
void entry_device(int index, char (&out)[DUNAX_NAME_LEN]) noexcept {
    std::memset(out, 0, sizeof out);
    if (!valid_index(index)) return;
    Guard table(g_table_mu, nullptr);
    std::memcpy(out, g_entries[index].device, DUNAX_NAME_LEN);
}

void mark_registered(int index) noexcept {
    if (!valid_index(index)) return;
    Guard entry(g_entry_mu[index], nullptr);
    g_entries[index].registered = 1;
}

// Changes the switch alone: route() follows it from the next request on, while addresses and open
// connections stay as they are.
void set_scanner_enabled(int index, bool on, DUNAX_ERRBLK* blk) noexcept {
    if (!valid_index(index)) return;
    Guard table(g_table_mu, blk);
    scanner_field(index).store(on ? 1 : 0);
}

void set_last_heard(int index, int kind, int32_t seconds) noexcept {
    if (!valid_index(index) || kind < kDlgp || kind > kForward) return;
    std::atomic_ref<int32_t>(g_entries[index].lastHeard[kind]).store(seconds);
}

void mark_not_connected(int index, int kind) noexcept {
    if (!valid_index(index) || kind < kDlgp || kind > kForward) return;
    mark(index, kind, false);
}

int32_t no_write_state(int index) noexcept {
    if (!valid_index(index)) return -1;
    return std::atomic_ref<int32_t>(g_entries[index].noWriteState).load();
}

void set_no_write_state(int index, int32_t state) noexcept {
    if (!valid_index(index)) return;
    std::atomic_ref<int32_t>(g_entries[index].noWriteState).store(state);
}

namespace {
// Node names compare up to their first "." on either side, without regard
// to case; services compare exactly (both are kept upper case).
bool same_node(const char* a, const char* b) {
    // Treating "." as the end makes "host1.a" equal to "HOST1.b". "host1" and "host10" differ at
    // index 5, where one has ended and the other has "0". The bound covers a name that fills its
    // field without a terminator.
    size_t i = 0;
    for (; i < DUNAX_NAME_LEN; ++i) {
        const char ca = a[i] == '.' ? '\0' : a[i], cb = b[i] == '.' ? '\0' : b[i];
        if (std::toupper(static_cast<unsigned char>(ca)) != std::toupper(static_cast<unsigned char>(cb)))
            return false;
        if (ca == '\0') return true;
    }
    return true;
}
}  // namespace

bool same_peer(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) noexcept {
    return same_node(a.node, b.node) && std::strncmp(a.service, b.service, DUNAX_NAME_LEN) == 0;
}

// Returns the first match, by slot and then by kind, so for a process shared by several devices it
// is the one in the lowest slot. When nothing matches the result is -1 and *kind is left
// unwritten.
int find_peer(const DUNAX_ADDRESS& peer, int* kind) noexcept {
    Guard table(g_table_mu, nullptr);
    for (int i = 0; i < kMaxDevices; ++i) {
        if (!g_entries[i].device[0]) continue;
        for (int k = kDlgp; k <= kForward; ++k) {
            // Processes without a service are skipped, or an address with an empty service could
            // match an unused one on the same node.
            if (!g_entries[i].process[k].service[0]) continue;
            if (same_peer(g_entries[i].process[k], peer)) {
                *kind = k;
                return i;
            }
        }
    }
    return -1;
}

int named_devices(int (&out)[kMaxDevices]) noexcept {
    Guard table(g_table_mu, nullptr);
    int n = 0;
    for (int i = 0; i < kMaxDevices; ++i)
        if (g_entries[i].device[0]) out[n++] = i;
    return n;
}

// Takes the entry's lock for callers that have just an index; the overload for a pointer leaves
// locking to its caller.
void derive_sf_services(int index) noexcept {
    if (!valid_index(index)) return;
    Guard entry(g_entry_mu[index], nullptr);
    derive_sf_services(&g_entries[index]);
}

bool send_disconnect_msg(const char* node, const char* service, uint32_t sleep_ms,
                         DUNAX_ERRBLK* blk) noexcept {
    return transport::peers::send_disconnect(node, service, sleep_ms, blk);
}

// Ends the device's connections and frees its slot. The look-up does not add, so an unknown name
// is an error here and not a new entry.
void disconnect_device(const char* device, DUNAX_ERRBLK* blk) {
    if (!device) {
        push(blk, err::DISCONNECT_NO_DEVICE);
        diag_hooks::trace("[DUNAX_USR_DISCONNECT] device == NULL. Going to func_end");
        return;
    }
    if (!initialised()) {
        push(blk, err::DISCONNECT_NOT_INITIALISED);
        diag_hooks::trace("[DUNAX_USR_DISCONNECT] us.node[0] == 0. Going to func_end");
        return;
    }
    int i = find_device(device, false, false, blk);
    if (i < 0) {
        push(blk, err::DISCONNECT_DEVICE_NOT_IN_TABLE);
        diag_hooks::trace("[DUNAX_USR_DISCONNECT] FindDeviceInList returned conn=0. Going to func_end");
        return;
    }
    diag_hooks::trace("[DUNAX_USR_DISCONNECT] FindDeviceInList returned conn[%d].", i);
    {
        std::lock_guard lk(g_entry_mu[i]);
        g_entries[i].registered = 0;
    }
    // The chain stops at the first failure: if the DLGP cannot be told, the history process and
    // the scanner group are not tried.
    bool ok = disconnect_service(i, kDlgp, blk) && disconnect_service(i, kHistory, blk);
    if (ok && scanner_field(i).load()) {
        diag_hooks::trace("[DUNAX_USR_DISCONNECT] Disconnecting S&F Processes. Scanner Enabled is TRUE");
        {
            std::lock_guard lk(g_entry_mu[i]);
            // Does nothing if the addresses are already there; otherwise it supplies them before
            // the three disconnects below use them.
            derive_sf_services(&g_entries[i]);
        }
        ok = disconnect_service(i, kScanner, blk) && disconnect_service(i, kStore, blk) &&
             disconnect_service(i, kForward, blk);
    }
    // Runs whether or not the disconnects succeeded, and lowers the flags and user counts that the
    // stopped chain left up. The device is thus gone from the table even when an error is
    // reported.
    remove_device(i, blk);
    if (!ok) push(blk, err::DISCONNECT_PROCESS_FAILED);
}

void disconnect_plain_devices(DUNAX_ERRBLK* blk) noexcept {
    int devices[kMaxDevices];
    // The indexes are collected first, because each disconnect frees a slot and would change the
    // table under a running scan.
    const int n = plain_devices(devices);
    for (int i = 0; i < n; ++i) {
        char name[DUNAX_NAME_LEN];
        entry_device(devices[i], name);
        DUNAX_ERRBLK priv = cleared_block();
        try {
            disconnect_device(name, &priv);
        } catch (...) {
            push(&priv, err::EXIT_DEVICE_DISCONNECT_FAILED);
        }
        // Ends at the first failure, with the later devices still in the table. The caller gets
        // the one summary code; the details stay in the private block.
        if (failed(priv)) {
            push(blk, err::EXIT_DEVICE_DISCONNECT_FAILED);
            break;
        }
    }
}

// Enters the device if it is new, then connects its DLGP and, where one is named, its history
// process. The scanner group is not connected here. A failure leaves the entry in the table, so a
// later call finds it and tries again.
void connect_device(const char* device, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::CONNECT_NO_DEVICE);
    if (!initialised()) return (void)push(blk, err::CONNECT_NOT_INITIALISED);
    int i = find_device(device, true, false, blk);
    if (i == kTableFull) {
        push(blk, err::CONNECT_TABLE_FULL);
        diag_hooks::trace("[DUNAX_USR_CONNECT] FindDeviceInList says dev table full (-1). Func_end");
        return;
    }
    if (i == kNotInFile) {
        push(blk, err::CONNECT_DEVICE_UNKNOWN);
        diag_hooks::trace("[DUNAX_USR_CONNECT] FindDeviceInList says logdev not found (-2). Func_end");
        return;
    }
    {
        std::lock_guard lk(g_entry_mu[i]);
        g_entries[i].registered = 1;
    }
    diag_hooks::trace("[DUNAX_USR_CONNECT] FindDeviceInList returned availEntry[%d]", i);
    if (!connect_service(i, kDlgp, blk)) {
        push(blk, err::CONNECT_DLGP_FAILED);
        diag_hooks::trace("[DUNAX_USR_CONNECT] ConnectDeviceService(%d,%d,errblk) returned ERROR", i, kDlgp);
        return;
    }
    const DUNAX_DEVICE_ENTRY e = entry_copy(i);
    // Not every device has a history process; an empty service means there is nothing to connect
    // and is no error.
    if (e.process[kHistory].service[0] && !e.connected[kHistory] &&
        !connect_service(i, kHistory, blk)) {
        push(blk, err::CONNECT_DLGP_FAILED);
        diag_hooks::trace("[DUNAX_USR_CONNECT] ConnectDeviceService(%d,%d,errblk) returned ERROR", i, kHistory);
    }
}

}  // namespace dunax::client

namespace dunax::client {

// Without an error block there is nowhere to report to, so the device is left connected and just a
// trace is written.
void disconnect_or_trace(const char* device, DUNAX_ERRBLK* blk) {
    if (!blk) {
        diag_hooks::trace("[DUNAX_USR_DISCONNECT] The errblk == NULL. Going to func_end");
        return;
    }
    disconnect_device(device, blk);
}

// Sends a shutdown notice to each process of the device, connecting to it first if need be. The
// device need not be in the table: the look-up adds it. The first failure ends the loop, by which
// time earlier processes have already been sent theirs.
void shutdown_device(const char* device, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::SHUTDOWN_NO_DEVICE);
    if (!initialised()) return (void)push(blk, err::SHUTDOWN_NOT_INITIALISED);
    int i = find_device(device, true, false, blk);
    if (i == kTableFull) return (void)push(blk, err::SHUTDOWN_TABLE_FULL);
    if (i == kNotInFile) return (void)push(blk, err::SHUTDOWN_DEVICE_UNKNOWN);
    const DUNAX_DEVICE_ENTRY e = entry_copy(i);
    // Five is the most that can be gathered: DLGP, history and the three scanner processes. With a
    // history service and the scanner off, n ends at 2.
    int kinds[5], n = 0;
    kinds[n++] = kDlgp;
    if (e.process[kHistory].service[0]) kinds[n++] = kHistory;
    if (e.scannerEnabled) {
        kinds[n++] = kScanner;
        kinds[n++] = kStore;
        kinds[n++] = kForward;
    }
    for (int j = 0; j < n; ++j) {
        const int k = kinds[j];
        if (!connect_service(i, k, blk)) return (void)push(blk, err::SHUTDOWN_CONNECT_FAILED);
        DUNAX_MSG_HEADER h;
        build_notification(&h, DUNAX_TT_SHUT, e.process[k]);
        DUNAX_ERRBLK sent;
        clear(&sent);
        {
            // A shared hold, as for a request: it keeps a connection from being opened during the
            // send but lets other requests to this peer proceed. The block ends before the entry's
            // lock is taken, because connect_service takes the two in the opposite order.
            std::shared_lock x(exchange_lock(e.process[k].node, e.process[k].service));
            link::send(e.process[k].node, e.process[k].service, kShutdownSendTimeout, &h, &sent);
        }
        if (failed(sent)) {
            {
                std::lock_guard lk(g_entry_mu[i]);
                mark(i, k, false);
            }
            append_block(blk, sent);
            return (void)push(blk, err::SHUTDOWN_SEND_FAILED);
        }
    }
}

// Copies the device's entry into the caller's struct, so nothing in it points into the table. The
// struct is cleared before the look-up; a null result for an unknown device therefore leaves empty
// names and noWriteState -1, not old contents.
DUNAX_DEVICE_ENTRY* device_connection(const char* device, DUNAX_DEVICE_ENTRY* entry,
                                      DUNAX_ERRBLK* blk) {
    if (!entry) return nullptr;
    clear_entry(entry);
    if (!device) return nullptr;
    int i = find_device(device, false, false, blk);
    if (i < 0) return nullptr;
    *entry = entry_copy(i);
    return entry;
}

}  // namespace dunax::client
