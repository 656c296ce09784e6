/*
 * Builds, sends and parses the messages of the collaborative operations and keeps the table of
 * node pairs read from a configuration file. Requests take one of two ways: those with a value are
 * put together as a Body, those without are a fixed block made by empty_request. Replies start
 * with a status block, and a value after it is read only when that status is no failure. The table
 * has to be filled by collab_load before collab_is_node can find a node in it. Errors are reported
 * through the caller's block, which these functions expect to be valid.
 */
#include "kernel/mgmt/collab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kernel/client/device_table.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/requests.h"
#include "kernel/mgmt/wire.h"

namespace dunax::mgmt {

namespace {

// The template is fixed: the allocation is the only building failure, so it
// stands in for the sizing code too.
const RequestCodes kRefreshCodes{err::MGMT_COLLAB_REFRESH_NO_MEMORY,      err::MGMT_COLLAB_REFRESH_NO_MEMORY,
                                 err::MGMT_COLLAB_REFRESH_SEND_FAILED,    err::MGMT_COLLAB_REFRESH_TIMEOUT,
                                 err::MGMT_COLLAB_REFRESH_RECEIVE_FAILED, err::MGMT_COLLAB_REFRESH_BAD_SIGNATURE};
// Used by collab_value for DUNAX_TT_COLLABORATIVE_STATUS. The initialiser goes by position, so the
// order of the codes must stay that of RequestCodes.
const RequestCodes kChangeTypeCodes{
    err::MGMT_COLLAB_CHANGETYPE_NO_MEMORY,      err::MGMT_COLLAB_CHANGETYPE_NO_MEMORY,
    err::MGMT_COLLAB_CHANGETYPE_SEND_FAILED,    err::MGMT_COLLAB_CHANGETYPE_TIMEOUT,
    err::MGMT_COLLAB_CHANGETYPE_RECEIVE_FAILED, err::MGMT_COLLAB_CHANGETYPE_BAD_SIGNATURE};
// build_pause_source also reports a failed allocation with the no-memory code of this set,
// although it sends nothing.
const RequestCodes kResumeCodes{err::MGMT_COLLAB_RESUME_NO_MEMORY,      err::MGMT_COLLAB_RESUME_NO_MEMORY,
                                err::MGMT_COLLAB_RESUME_SEND_FAILED,    err::MGMT_COLLAB_RESUME_TIMEOUT,
                                err::MGMT_COLLAB_RESUME_RECEIVE_FAILED, err::MGMT_COLLAB_RESUME_BAD_SIGNATURE};
// Used by collab_value for every transaction type other than DUNAX_TT_COLLABORATIVE_STATUS.
const RequestCodes kFwdStatusCodes{
    err::MGMT_COLLAB_FWD_STATUS_NO_MEMORY,      err::MGMT_COLLAB_FWD_STATUS_NO_MEMORY,
    err::MGMT_COLLAB_FWD_STATUS_SEND_FAILED,    err::MGMT_COLLAB_FWD_STATUS_TIMEOUT,
    err::MGMT_COLLAB_FWD_STATUS_RECEIVE_FAILED, err::MGMT_COLLAB_FWD_STATUS_BAD_SIGNATURE};

// A request of the header and one STRUCT of no members, count 1, from own to
// target (msgsig, size and template; the request fields come with sending).
uint8_t* empty_request() noexcept {
    // calloc leaves the header fields that are not set below at zero. The block belongs to the
    // caller.
    auto* m = static_cast<uint8_t*>(std::calloc(1, kEmptyRequestBytes));
    if (!m) return nullptr;
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = kEmptyRequestBytes;
    h->tplsize = 1;
    const DUNAX_TEMPLATE_ITEM item{DUNAX_TYPE_STRUCT, 0, 0, 1};
    std::memcpy(m + DUNAX_HEADER_SIZE, &item, sizeof item);
    return m;
}

// Sends an empty request and hands out its reply.
bool empty_exchange(int32_t type, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout,
                    const RequestCodes& codes, Reply* r, DUNAX_ERRBLK* blk) noexcept {
    uint8_t* m = empty_request();
    if (!m) {
        push(blk, codes.alloc);
        return false;
    }
    const bool ok = request_built(own, target, type, m, timeout, true, codes, r, blk);
    // Freed whether or not the exchange worked; the reply in r must therefore not point into m.
    std::free(m);
    return ok;
}

// Changes ASCII letters only and does not depend on the locale: 'b' is 98 - 97 + 65 = 66, 'B'.
// Other bytes stay as they are.
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Clears the field first so that no tail of a longer old name remains. A name of DUNAX_NAME_LEN or
// more characters fills the field with no terminator, so readers must limit the length.
void set_node(DUNAX_ADDRESS& a, const char* node) {
    std::memset(a.node, 0, DUNAX_NAME_LEN);
    std::memcpy(a.node, node, strnlen(node, DUNAX_NAME_LEN));
}

}  // namespace

void collab_refresh(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout, int32_t refresh,
                    DUNAX_ERRBLK* blk) noexcept {
    // Building the body may allocate and throw. The function is noexcept, so the exception has to
    // be turned into a code here.
    try {
        Body body;
        body.structure(1);
        body.long32(refresh);
        Reply r;
        if (!request(own, target, DUNAX_TT_REFRESH_COLLABORATIVE, body, timeout, true, kRefreshCodes, &r, blk))
            return;
        copy_reply_status(r, blk, kRefreshCodes.receive);
    } catch (...) {
        push(blk, kRefreshCodes.alloc);
    }
}

// Sends a request without a value and gets one number back. *value is written only on success;
// after any failure it keeps what the caller had in it.
void collab_value(int32_t trans_type, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout,
                  int32_t* value, DUNAX_ERRBLK* blk) noexcept {
    const RequestCodes& codes =
        trans_type == DUNAX_TT_COLLABORATIVE_STATUS ? kChangeTypeCodes : kFwdStatusCodes;
    Reply r;
    if (!empty_exchange(trans_type, own, target, timeout, codes, &r, blk)) return;
    read_value_reply(r, codes.receive, value, blk);
}

// Expects the layout that build_value_reply writes: the status block, then one 32-bit value. The
// remote status replaces the contents of blk, and a failed one ends the reading there, so a
// missing value is not reported as malformed on top of it.
void read_value_reply(const Reply& r, Code malformed, int32_t* value, DUNAX_ERRBLK* blk) noexcept {
    Reader rd(r.msg, r.size);
    DUNAX_ERRBLK s;
    if (!rd.status(&s)) {
        push(blk, malformed);
        return;
    }
    *blk = s;
    if (failed(s)) return;
    int32_t v = 0;
    if (!rd.long32(&v)) {
        push(blk, malformed);
        return;
    }
    if (value) *value = v;
}

void collab_resume(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target, int32_t timeout,
                   DUNAX_ERRBLK* blk) noexcept {
    Reply r;
    if (!empty_exchange(DUNAX_TT_RESUME_COLLABORATIVE, own, target, timeout, kResumeCodes, &r, blk)) return;
    copy_reply_status(r, blk, kResumeCodes.receive);
}

// Only builds the message and leaves the sending to the caller, so the header fields that sending
// would otherwise set are filled here, with a fresh transaction number. The block comes from
// calloc and passes to the caller; null means that the allocation failed.
DUNAX_MESSAGE* build_pause_source(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& target,
                                  DUNAX_ERRBLK* blk) noexcept {
    uint8_t* m = empty_request();
    if (!m) {
        push(blk, err::MGMT_COLLAB_RESUME_NO_MEMORY);
        return nullptr;
    }
    fill_request_header(reinterpret_cast<DUNAX_MSG_HEADER*>(m), own, target, DUNAX_TT_COLLAB_PAUSE_SOURCE,
                        client::next_transnum());
    return reinterpret_cast<DUNAX_MESSAGE*>(m);
}

void parse_refresh_request(const DUNAX_MESSAGE* request, int32_t* refresh, DUNAX_ERRBLK* blk) noexcept {
    if (!accept_message(request, {DUNAX_TT_REFRESH_COLLABORATIVE}, DUNAX_MT_REQUEST, blk)) return;
    Reader rd = reader_of(request);
    int32_t v = 0;
    // Mirrors the body built by collab_refresh: item 0 is the structure and item 1 its single
    // number. Any other shape is refused and *refresh stays unchanged.
    if (!rd.ok() || !rd.is(0, DUNAX_TYPE_STRUCT) || !rd.long_item(1, &v)) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return;
    }
    if (refresh) *refresh = v;
}

// Not noexcept, unlike most functions here: a throw while building the body reaches the caller,
// who has to catch it before an exported noexcept boundary.
void build_value_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status, int32_t value,
                       DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) {
    if (!request || !status || !reply) {
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return;
    }
    Body body;
    // Two members, status and value, in the order in which read_value_reply takes them apart.
    body.structure(2);
    body.status_block(*status);
    body.long32(value);
    build_reply(request, body, reply, blk);
}

// No separator is put between the two parts, so a non-empty directory from env_dir has to end in
// one.
std::string collab_file_path() { return dirs::env_dir("DUNAXROOTQ") + "management/Collaborative.cfg"; }

// Replaces the whole table. state is 1 while reading, 0 when the file cannot be opened and 2 at
// the end. Each line gives a pair of names in upper case: "node1, node2 x" is stored as NODE1 and
// NODE2, and the third word is ignored. Reading stops once the table holds DUNAX_COLLAB_MAX_NODES
// entries.
void collab_load(DUNAX_COLLAB_TABLE* t) noexcept {
    std::memset(t, 0, sizeof *t);
    t->state = 1;
    try {
        std::ifstream f(collab_file_path(), std::ios::binary);
        if (!f) {
            t->state = 0;
            return;
        }
        std::string line;
        // Whole lines: the part after the first 1023 characters of a long
        // line is not read (it never counts as a line of its own).
        while (t->count < DUNAX_COLLAB_MAX_NODES && std::getline(f, line)) {
            if (line.size() > kMaxCollabLineChars) line.resize(kMaxCollabLineChars);
            for (char& c : line) c = upper_char(c);
            // The file is opened in binary mode, so a line ending in CR LF still has its '\r'
            // here. Counting it as a separator keeps it out of the last name.
            auto sep = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; };
            std::string words[2];
            size_t i = 0;
            for (std::string& w : words) {
                while (i < line.size() && sep(line[i])) ++i;
                const size_t b = i;
                while (i < line.size() && !sep(line[i])) ++i;
                w = line.substr(b, i - b);
            }
            // Skips lines that are empty or hold only separators. A single word is accepted and
            // leaves the second name empty.
            if (words[0].empty()) continue;
            // Zeroed so that short names are padded to the full field, which the whole-field
            // memcmp below relies on.
            DUNAX_COLLAB_ENTRY e{};
            std::memcpy(e.firstName, words[0].data(), std::min<size_t>(words[0].size(), DUNAX_NAME_LEN));
            std::memcpy(e.secondName, words[1].data(), std::min<size_t>(words[1].size(), DUNAX_NAME_LEN));
            bool known = false;
            for (int32_t k = 0; k < t->count && !known; ++k)
                known = std::memcmp(t->entries[k].firstName, e.firstName, DUNAX_NAME_LEN) == 0;
            // The first line for a name wins; a later one with the same first name is dropped even
            // if its second name differs.
            if (known) continue;
            t->entries[t->count++] = e;
        }
    } catch (...) {
    }
    t->state = 2;
}

// Looks at first names only and ignores the case of ASCII letters. A null table or node gives
// false.
bool collab_is_node(const DUNAX_COLLAB_TABLE* t, const char* node) noexcept {
    if (!t || !node) return false;
    // The table comes from the caller, so count is brought into range before it is used as a loop
    // limit: -3 becomes 0, and a count above the maximum becomes the maximum.
    const int32_t n = t->count < 0 ? 0 : t->count > DUNAX_COLLAB_MAX_NODES ? DUNAX_COLLAB_MAX_NODES : t->count;
    // Looks one character past the field size, so a name that is too long gets the length
    // DUNAX_NAME_LEN + 1 and matches no entry, instead of matching by its first part.
    const size_t len = strnlen(node, DUNAX_NAME_LEN + 1);
    for (int32_t k = 0; k < n; ++k) {
        const char* first = t->entries[k].firstName;
        if (strnlen(first, DUNAX_NAME_LEN) != len) continue;
        size_t i = 0;
        while (i < len && upper_char(first[i]) == upper_char(node[i])) ++i;
        if (i == len) return true;
    }
    return false;
}

// Puts the same node into the request source, the reply destination and the message destination,
// changing the message in place. Only the node part of these addresses changes; with a null
// message or node nothing does.
void collab_header_update(DUNAX_MESSAGE* m, const char* node) noexcept {
    if (!m || !node) return;
    set_node(m->header.reqSrc, node);
    set_node(m->header.replyDest, node);
    set_node(m->header.msgDest, node);
}

}  // namespace dunax::mgmt
