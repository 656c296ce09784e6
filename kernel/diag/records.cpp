/*
 * Builds the records of free text, socket events and connection events and hands them to the files
 * that the filters select. Most go through write_selected, which refuses cheaply first, settles
 * category and number under the lock, turns to a shared hold, decides, and only then builds the
 * body. Callers who write for themselves use get_log_files or open_file instead; these leave a
 * shared hold with the calling thread, which the same thread must give back through free_log_files
 * or close_file. An exception on the way costs the record but does not reach the caller.
 */
#include "kernel/diag/records.h"

#include <cstring>
#include <map>

#include "kernel/diag/config.h"
#include "kernel/diag/files.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/message_log.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"

namespace dunax::diag {

namespace {

using transport::events::format;

constexpr int32_t kSocketFirst = 1000, kSocketLast = 1999;

bool is_socket_category(const char* c) {
    // The first letter is compared before slot_text is called, so other categories are turned away
    // without building a string.
    return c && (c[0] == 'S' || c[0] == 's') && slot_text(c) == "SOCKET";
}

// A "SOCKET" record with a number outside its range goes to the message
// log instead.
bool socket_number_refused(int32_t number, const std::string& text) {
    // Both ends belong to the range: 1000 and 1999 pass, 999 and 2000 are refused. A true result
    // means the text has already been logged and the caller must not write it again.
    if (number >= kSocketFirst && number <= kSocketLast) return false;
    DUNAX_ERRBLK b = cleared_block();
    push(&b, err::DIAG_BAD_SOCKET_RECORD_NUMBER);
    const std::string who = caller_name();
    log::block(who.c_str(), &b);
    log::message(who.c_str(), text.c_str());
    return true;
}

// Writes one record whose body make() builds, only when it is selected.
template <class Make>
void write_selected(const char* category, int32_t number, Make make) {
    if (disabled()) return;
    // While quiet, the configuration gets one look before the record is given up, since a change
    // there may have switched recording on again.
    if (quiet()) {
        poll_config();
        if (quiet()) return;
    }
    Context ctx;
    Request r(ctx);
    if (!r.active()) return;
    ctx.value[kCategory] = slot_text(category);
    // A number of zero or less leaves the id slot of the context as it was; the record header
    // still receives the number itself.
    if (number > 0) ctx.value[kId] = std::to_string(number);
    // The hold is made shared before the decision and the writing, so that other threads can write
    // their records meanwhile.
    r.to_shared();
    int32_t files[kMaxRecordFiles];
    int n = 0;
    if (!decide(ctx, files, &n)) return;
    // The body is built only here, so a record that the filters reject never pays for its
    // formatting or, for connections, for the table snapshot.
    const std::string body = make();
    write_record(files, n, ctx.value[kCategory].c_str(), number, body);
}

const char* or_stars(const char* s) { return s && *s ? s : "******"; }

// Per thread: the files opened with DUNAX_DIAG_OPEN and the shared holds
// they and DUNAX_DIAG_GETLOGFILES keep.
struct ThreadFiles {
    std::map<int32_t, Handle> open;
    int kept_holds = 0;
    ~ThreadFiles() {
        for (auto& [fid, h] : open) {
            // At the end of the thread, files it left open are closed first, and only then is the
            // hold that covers them given back.
            close_record(h);
            state().lock.unlock_shared();
        }
    }
};
thread_local ThreadFiles t_files;

}  // namespace

std::string error_block_text(const DUNAX_ERRBLK& b, const char* heading) {
    std::string out = "\n\n";
    out += heading;
    out += "\n    Facil      Code";
    out += "\n--  ------     ------";
    // Prints every entry, used or not; a code of -1 marks an unused one and gets the words "Not
    // Used" beside it.
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i)
        out += format("\n%2d  %-10d  %-10d  %s", i + 1, b.facility[i], b.code[i],
                      b.code[i] == -1 ? "Not Used" : "");
    out += "\n";
    out += log::block_text(b, log::kMaxBlockTextChars);
    return out;
}

void log_text(const char* category, int32_t number, const char* text) noexcept {
    try {
        // A null text becomes an empty one, so the record is still written, with two line breaks
        // as its body.
        const std::string t = text ? text : "";
        if (is_socket_category(category) && socket_number_refused(number, t)) return;
        write_selected(category, number, [&] { return "\n" + t + "\n"; });
    } catch (...) {
    }
}

// Puts the parts together in a fixed order: outcome line, text, node, service, socket, address and
// error block. A null pointer or a negative socket number leaves its part out, so callers pass
// just what they know.
std::string socket_event_body(const SocketEventArgs& e) {
    const char* line;
    switch (e.number) {
    case 1005: line = "\nBasic Socket creation successfull"; break;
    case 1006: line = "\nBasic Socket creation failed"; break;
    case 1007: line = "\nInbound Socket creation failed"; break;
    case 1008: line = "\nOutbound Socket creation failed"; break;
    case 1009: line = "\nConnection acceptance failed"; break;
    case 1010: line = "\nChecked for incoming connections but none detected"; break;
    case 1011: line = "\nSocket read failed"; break;
    case 1012: line = "\nSocket write failed"; break;
    case 1013: line = "\nSocket check failed"; break;
    case 1014: line = "\nSocket check timeout"; break;
    case 1015: line = "\nSocket poll failed"; break;
    case 1016: line = "\nSocket read completed successfully"; break;
    case 1017: line = "\nSocket write completed successfully"; break;
    case 1019: line = "\nSuccess getting remote port number"; break;
    case 1020: line = "\nFailure getting remote port number"; break;
    default: line = "\nUnknown socket operation"; break;
    }
    std::string out = line;
    if (e.text) out += format("\n%s", e.text);
    out += "\n";
    if (e.node) out += format("\nNode involved                       = %s", e.node);
    if (e.service) out += format("\nService involved                    = %s", e.service);
    if (e.sock >= 0) out += format("\nSocket number                       = %d", e.sock);
    if (e.addr) {
        const uint32_t net_port = e.addr->sin_port;
        // Swaps the two low bytes, which gives the host's port on a little-endian machine. Port
        // 8080 is 0x1F90; its network bytes read there as 0x901F, or 36895, and the swap restores
        // 8080.
        const uint16_t host_port = static_cast<uint16_t>(((net_port & 0xFF) << 8) | ((net_port >> 8) & 0xFF));
        const uint32_t a = e.addr->sin_addr;  // network order in memory
        // The bytes are read in memory order, which for a network address is the order of the
        // dotted form, whatever the machine's byte order.
        const auto* p = reinterpret_cast<const uint8_t*>(&e.addr->sin_addr);
        out += format("\nAddress structure - sin_family      = %u", static_cast<unsigned>(e.addr->sin_family));
        out += format("\n                  - sin_port (Net)  = %u", net_port);
        out += format("\n                  - sin_port (Host) = %u", static_cast<unsigned>(host_port));
        out += format("\n                  - sin_addr (Fmt)  = %s",
                      format("%u.%u.%u.%u", p[0], p[1], p[2], p[3]).c_str());
        out += format("\n                  - sin_addr (Dec)  = %u", a);
        out += format("\n                  - sin_addr (Hex)  = %X", a);
    }
    switch (e.number) {
    // These outcomes print no error block even when one is passed in. Any other number, unknown
    // ones included, prints it if present.
    case 1005: case 1010: case 1014: case 1016: case 1017: break;
    default:
        if (e.blk) out += error_block_text(*e.blk, "+------------------- Error Block -------------------+");
        break;
    }
    out += "\n";
    return out;
}

std::string connection_event_body(int32_t number, int32_t position, const DUNAX_CONNECTION& entry,
                                  const DUNAX_CONNECTION* table) {
    // The extra zeroed byte ends a name that fills its whole field, so both can be used as C
    // strings below.
    char node[DUNAX_NAME_LEN + 1] = {}, service[DUNAX_NAME_LEN + 1] = {};
    std::memcpy(node, entry.node, DUNAX_NAME_LEN);
    std::memcpy(service, entry.service, DUNAX_NAME_LEN);
    std::string out;
    switch (number) {
    case 1001: out = format("\nOut bound socket connection to %s on node %s created", or_stars(service), or_stars(node)); break;
    case 1002: out = "\nIn bound socket connection created"; break;
    case 1003: out = format("\nIn bound socket connection confirmed from %s on node %s", or_stars(service), or_stars(node)); break;
    case 1004: out = format("\nSocket connection to %s on node %s broken", or_stars(service), or_stars(node)); break;
    default: out = format("\nUnknown socket operation with %s on node %s", or_stars(service), or_stars(node)); break;
    }
    out += "\n";
    if (table) {
        DUNAX_CONNECTION t[transport::kMaxSockets];
        // Copies the full array, so table must point to kMaxSockets entries. Working on a copy
        // lets the one entry be replaced without touching the caller's table.
        std::memcpy(t, table, sizeof t);
        // The entry as the event saw it (a broken one is already freed).
        if (position >= 0 && position < transport::kMaxSockets) t[position] = entry;
        out += transport::conn::format_table(t, true, position);  // ends the record
    } else {
        out += "\n";
    }
    return out;
}

void socket_event(const SocketEventArgs& e) noexcept {
    try {
        if (disabled()) return;
        // Tested here first so that the body is built for the message log only when the number is
        // out of range; otherwise write_selected builds it, and only if selected.
        if ((e.number < kSocketFirst || e.number > kSocketLast) &&
            socket_number_refused(e.number, socket_event_body(e)))
            return;
        write_selected("SOCKET", e.number, [&] { return socket_event_body(e); });
    } catch (...) {
    }
}

void connection_event(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) noexcept {
    try {
        if (disabled()) return;
        write_selected("SOCKET", number, [&] {
            DUNAX_CONNECTION t[transport::kMaxSockets];
            // The snapshot is taken when the body is built, so the other rows may already be newer
            // than the event. That is why the event's own entry is passed along separately.
            transport::conn::snapshot(t);
            return connection_event_body(number, position, entry, t);
        });
    } catch (...) {
    }
}

void get_log_files(const char* category, int32_t number, int32_t* ids, int32_t* count) noexcept {
    // Cleared before anything can return, so that a caller who ignores the reason for a refusal
    // sees zero files.
    if (count) *count = 0;
    if (disabled()) return;
    if (quiet()) {
        poll_config();
        if (quiet()) return;
    }
    try {
        Context ctx;
        Request r(ctx);
        if (!r.active()) return;
        ctx.value[kCategory] = slot_text(category);
        if (number > 0) ctx.value[kId] = std::to_string(number);
        r.to_shared();
        int32_t files[kMaxRecordFiles];
        int n = 0;
        if (!decide(ctx, files, &n)) return;
        if (count) *count = n;
        // Without ids the caller learns only the count and has nothing to free. With ids, the
        // array must have room for as many files as decide can return, up to kMaxRecordFiles.
        if (ids && n > 0) {
            std::memcpy(ids, files, sizeof(int32_t) * static_cast<size_t>(n));
            r.keep_shared();
            ++t_files.kept_holds;
        }
    } catch (...) {
    }
}

void free_log_files() noexcept {
    // A surplus call does nothing. Without this count it would give back a shared hold that
    // belongs to an open file or to a record being written.
    if (t_files.kept_holds <= 0) return;
    --t_files.kept_holds;
    state().lock.unlock_shared();
}

std::FILE* open_file(const char* category, int32_t number, int32_t fid) noexcept {
    try {
        // A thread has at most one handle for each file id, so opening the same id again ends the
        // earlier stream, and a pointer kept from it is no longer valid.
        close_file(fid);
        State& s = state();
        if (s.lock.lock_shared(s.thread_lock_ms.load()) != LockResult::ok) return nullptr;
        Handle h;
        if (!open_record(fid, h)) {
            // No handle remains to carry the hold, so it is given back at once.
            s.lock.unlock_shared();
            return nullptr;
        }
        const std::string head = record_header(category, number);
        std::fwrite(head.data(), 1, head.size(), h.f);
        std::FILE* f = h.f;
        // The map takes over the stream and its locks, and the caller merely borrows the pointer.
        // It has to be closed through close_file, since a plain fclose would leave the locks held
        // and the stream would be closed twice.
        t_files.open[fid] = std::move(h);
        return f;
    } catch (...) {
        return nullptr;
    }
}

void close_file(int32_t fid) noexcept {
    auto it = t_files.open.find(fid);
    if (it == t_files.open.end()) return;
    // The file is closed and its own locks released while the shared hold still keeps the
    // configuration from changing. An id this thread has not opened was already turned away above,
    // so no foreign hold is released.
    close_record(it->second);
    t_files.open.erase(it);
    state().lock.unlock_shared();
}

void kernel_debug(const char* category, int32_t code, const char* text) noexcept {
    log_text(category, code, text);
}

}  // namespace dunax::diag
