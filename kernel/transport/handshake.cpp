/*
 * Carries out the CONNECT exchange that starts a connection, for both the calling and the
 * answering side. On the calling side a newly opened connection gets a request with the own
 * version, security settings and account texts; the peer's answer decides the version recorded for
 * it and whether socket authentication follows. On the answering side the request is read,
 * answered with the addresses swapped, and then the caller is authenticated by socket or by
 * account. Both sides share the layout checks that locate fields in a received message, and each
 * text is bounds-checked before it is touched. Credentials are blanked in replies and in event
 * records.
 */
#include "kernel/transport/handshake.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/limits.h"
#include "kernel/transport/log_link.h"
#include "kernel/transport/names.h"
#include "kernel/transport/security.h"
#include "kernel/transport/transact.h"

namespace dunax::transport {

namespace {

// The CONNECT template: a structure of six members, then version (REAL),
// capability and security mode (LONG), and three texts (user, domain,
// credential).
constexpr int kConnectItems = 7;
constexpr uint32_t kFixedFields = 12;  // version, capability, mode
constexpr size_t kMaxAccountText = 256;  // user, domain and credential are cut to this

// Versions from which a peer takes part in socket authentication.
constexpr int32_t kAuthMinMajor = 5;

// Largest plain version number read from an old peer.
constexpr double kMaxPlainVersion = 1.0e6;

// For blocks from malloc or calloc, which must go back through free and not delete.
struct Freer {
    void operator()(void* p) const noexcept { std::free(p); }
};

int64_t now_seconds() noexcept { return static_cast<int64_t>(clk::now().seconds); }

// Goes through memcpy because a field's place in the message need not be aligned for an int32_t.
int32_t rd32(const uint8_t* p) noexcept {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t* p, int32_t v) noexcept { std::memcpy(p, &v, 4); }

// Leaves room for the terminator: a text of 300 characters becomes 255, which with its zero byte
// fills 256.
std::string cut(std::string s) {
    if (s.size() >= kMaxAccountText) s.resize(kMaxAccountText - 1);
    return s;
}

// Where the data block of a received message starts, and whether its
// template has the CONNECT layout up to the three fixed fields.
bool connect_layout(const uint8_t* msg, uint32_t size, uint32_t* data) noexcept {
    // The header is read before size is looked at, so the caller must hold at least a whole
    // header. *data is written only on success.
    const DUNAX_MSG_HEADER* h = msg::header(msg);
    if (h->tplsize < 4) return false;
    // Widened to 64 bits before multiplying, so a huge tplsize cannot wrap round and pass the size
    // check. As the items lie before start, that check also makes them readable for the type tests
    // below.
    uint64_t start = DUNAX_HEADER_SIZE + static_cast<uint64_t>(h->tplsize) * msg::kItemSize;
    if (start + kFixedFields > size) return false;
    const DUNAX_TEMPLATE_ITEM* t = msg::items(msg);
    if (t[0].type != DUNAX_TYPE_STRUCT || t[1].type != DUNAX_TYPE_REAL ||
        t[2].type != DUNAX_TYPE_LONG || t[3].type != DUNAX_TYPE_LONG)
        return false;
    *data = static_cast<uint32_t>(start);
    return true;
}

// Where the ASCII member at template item index (4 to 6) of a CONNECT
// request lies: *off and *len within the message. False when it is not
// there or does not fit the message.
bool connect_member(const uint8_t* msg, uint32_t size, uint32_t data, int index, uint64_t* off_out,
                    uint64_t* len_out) noexcept {
    const DUNAX_MSG_HEADER* h = msg::header(msg);
    const DUNAX_TEMPLATE_ITEM* t = msg::items(msg);
    // The texts need all seven items, while connect_layout is content with four; a shorter request
    // can thus yield its fixed fields and no texts.
    if (h->tplsize < kConnectItems) return false;
    uint64_t off = data + kFixedFields;
    // Members have no stored offsets, so the lengths of the texts before the wanted one are added
    // up. With user "bob" and domain "LAB", each 4 bytes with its terminator, the credential
    // (index 6) starts at data + 12 + 4 + 4 = data + 20. Each member passed over is checked too,
    // so a bad user text also hides the credential.
    for (int i = 4; i <= index; ++i) {
        if (t[i].type != DUNAX_TYPE_ASCII || t[i].length <= 0 || t[i].count < 0) return false;
        uint64_t len = static_cast<uint64_t>(t[i].length) * static_cast<uint64_t>(t[i].count);
        if (off + len > size) return false;
        if (i == index) {
            *off_out = off;
            *len_out = len;
            return true;
        }
        off += len;
    }
    return false;
}

// The ASCII member at template item index as text; empty when it is not
// there or does not fit the message.
std::string connect_text(const uint8_t* msg, uint32_t size, uint32_t data, int index) {
    uint64_t off = 0, len = 0;
    if (!connect_member(msg, size, data, index, &off, &len)) return {};
    const char* p = reinterpret_cast<const char*>(msg + off);
    // The scan stops at the member's end as well as at a zero byte, since a received text need not
    // be terminated.
    size_t n = 0;
    while (n < len && p[n]) ++n;
    return std::string(p, n);
}

// True for a CONNECT that has bytes after its header and lies whole in the buffer. The size test
// comes first because it makes the header readable.
bool is_connect_with_body(const uint8_t* msg, uint32_t size) noexcept {
    if (size <= DUNAX_HEADER_SIZE) return false;
    const DUNAX_MSG_HEADER* h = msg::header(msg);
    return h->transType == DUNAX_TT_CONNECT && h->msgSize <= size;
}

}  // namespace

float pack_version(const DUNAX_VERSION& v) noexcept {
    if (v.major < 0 || v.major >= 128 || v.minor < 0 || v.minor >= 256 || v.revision < 0 ||
        v.revision >= 64 || v.build < 0 || v.build >= 1024)
        return 0.0f;
    uint32_t bits = 0x80000000u | static_cast<uint32_t>(v.major) << 24 |
                    static_cast<uint32_t>(v.minor) << 16 | static_cast<uint32_t>(v.revision) << 10 |
                    static_cast<uint32_t>(v.build);
    return std::bit_cast<float>(bits);
}

DUNAX_VERSION unpack_version(float f) noexcept {
    DUNAX_VERSION v{0, 0, 0, 0};
    if (f == 0.0f) return v;
    uint32_t bits = std::bit_cast<uint32_t>(f);
    if (bits & 0x80000000u) {
        v.major = static_cast<int32_t>((bits >> 24) & 0x7F);
        v.minor = static_cast<int32_t>((bits >> 16) & 0xFF);
        v.revision = static_cast<int32_t>((bits >> 10) & 0x3F);
        v.build = static_cast<int32_t>(bits & 0x3FF);
        return v;
    }
    // An old plain version number; a value no program ever had reads as 0.
    double x = static_cast<double>(f) + 0.05;
    if (!std::isfinite(x) || x >= kMaxPlainVersion) return v;
    v.major = static_cast<int32_t>(x);
    v.minor = static_cast<int32_t>((x - v.major) * 10);
    return v;
}

// Returns a calloc block that the caller must free, or null with the error pushed on blk.
// *size_out is set only on success.
void* build_connect_request(const DUNAX_ADDRESS& own, const char* node, const char* service,
                            const std::string& user, const std::string& domain,
                            const std::string& credential, uint32_t* size_out,
                            DUNAX_ERRBLK* blk) noexcept {
    // The order and lengths here must match the writes into the data block below, since the
    // receiver finds each text by adding up these lengths. Each length counts the terminator.
    DUNAX_TEMPLATE_ITEM tpl[kConnectItems] = {
        {DUNAX_TYPE_STRUCT, 0, 6, 1},
        {DUNAX_TYPE_REAL, 0, 4, 1},
        {DUNAX_TYPE_LONG, 0, 4, 1},
        {DUNAX_TYPE_LONG, 0, 4, 1},
        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(user.size() + 1), 1},
        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(domain.size() + 1), 1},
        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(credential.size() + 1), 1},
    };
    msg::TemplateSize ts;
    if (!msg::size_template(tpl, kConnectItems, msg::kMaxDataSize, &ts, blk)) {
        push(blk, err::CONNECT_REQ_SIZE_FAILED);
        return nullptr;
    }
    const uint32_t size =
        DUNAX_HEADER_SIZE + kConnectItems * msg::kItemSize + static_cast<uint32_t>(ts.data);
    auto* m = static_cast<uint8_t*>(std::calloc(1, size));
    if (!m) {
        push(blk, err::CONNECT_REQ_NO_MEMORY);
        return nullptr;
    }
    DUNAX_MSG_HEADER* h = msg::header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = size;
    h->transNum = clk::msec();
    h->priority = 1;
    h->reqSrc = own;
    h->msgSrc = own;
    h->transType = DUNAX_TT_CONNECT;
    copy_name(h->msgDest.node, node);
    copy_name(h->msgDest.service, service);
    h->msgType = DUNAX_MT_REQUEST;
    h->tplsize = kConnectItems;
    std::memcpy(msg::items(m), tpl, sizeof tpl);
    uint8_t* d = m + DUNAX_HEADER_SIZE + sizeof tpl;
    float v = pack_version(kOwnVersion);
    std::memcpy(d, &v, 4);
    wr32(d + 4, kOwnSecurityCapability);
    wr32(d + 8, security::own_security_mode());
    d += kFixedFields;
    // The texts go back to back without padding. For "bob", "LAB" and a credential of two
    // characters, the data block holds 12 + 4 + 4 + 3 = 23 bytes.
    for (const std::string* s : {&user, &domain, &credential}) {
        std::memcpy(d, s->c_str(), s->size() + 1);
        d += s->size() + 1;
    }
    *size_out = size;
    return m;
}

// Serves requests and replies alike, as it needs only the fixed fields. *out is reset first, so
// after false it holds the defaults.
bool read_connect_body(const uint8_t* msg, uint32_t size, ConnectBody* out) noexcept {
    *out = ConnectBody{};
    uint32_t data;
    if (!connect_layout(msg, size, &data)) return false;
    float f;
    std::memcpy(&f, msg + data, 4);
    out->version = unpack_version(f);
    out->capability = rd32(msg + data + 4);
    out->security_mode = rd32(msg + data + 8);
    return true;
}

// Opens the connection to a service if there is none yet and, when own is given, runs the CONNECT
// exchange on it. The result is what the lookup stored in found, so a newly opened connection
// returns 0 just as a failure does; blk tells them apart.
int32_t open_connection(const DUNAX_ADDRESS* own, const char* node_in, const char* service_in,
                        DUNAX_ERRBLK* blk) noexcept {
    if (!node_in || !*node_in) {
        push(blk, err::CONN_OPEN_NO_NODE);
        return 0;
    }
    if (!service_in || !*service_in) {
        push(blk, err::CONN_OPEN_NO_SERVICE);
        return 0;
    }
    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    copy_name(node, node_in);
    copy_name(service, service_in);

    int32_t found = 0;
    conn::lookup(node, service, -1, true, &found, blk);
    // A connection that was already there has no exchange repeated on it, and a null own opens one
    // without any exchange.
    if (!failed(blk) && !found && own) {
        try {
            // The account data this program announces, and the request.
            const security::Account account = security::own_account();
            const std::string user = cut(account.user);
            const std::string domain = cut(account.domain);
            const std::string credential = cut(account.credential);
            uint32_t size = 0;
            std::unique_ptr<void, Freer> req(
                build_connect_request(*own, node, service, user, domain, credential, &size, blk));
            if (req) {
                DUNAX_ADDRESS peer{};
                std::memcpy(peer.node, node, DUNAX_NAME_LEN);
                std::memcpy(peer.service, service, DUNAX_NAME_LEN);
                const int32_t tn = static_cast<int32_t>(msg::header(req.get())->transNum);
                DUNAX_MESSAGE* reply = nullptr;
                uint32_t reply_size = 0;
                int32_t rc = dunax_transact(kHandshakeTimeoutTenths, tn, &peer, nullptr, req.get(), 1,
                                            &peer, nullptr, &reply, &reply_size, blk);
                ConnectBody theirs;
                // Silence shows up in two ways: the transaction's own time-out, or a failed
                // receive whose first code is the receive time-out. Other failures do not count as
                // an old peer and are not retried.
                bool no_reply = rc == kTransactTimeout ||
                                (rc == kTransactReceiveFailed &&
                                 blk->code[0] == err::MSG_RECV_TIMEOUT.code);
                if (rc == kTransactDone) {
                    // The result can be ignored: a reply without the expected layout leaves theirs
                    // at its defaults.
                    read_connect_body(reinterpret_cast<const uint8_t*>(reply), reply_size, &theirs);
                    // The connection is named by node and service here, with -1 for the socket;
                    // answer_connect does the reverse and passes null names with a socket.
                    conn::set_peer_version(node, service, -1, &theirs.version, now_seconds());
                } else if (no_reply) {
                    // A peer that does not answer: tell it once more, and take
                    // it to be of unknown version.
                    clear(blk);
                    dunax_transact(kHandshakeTimeoutTenths, tn, &peer, nullptr, req.get(), 0, nullptr,
                                   nullptr, nullptr, nullptr, blk);
                    theirs = ConnectBody{};
                    conn::set_peer_version(node, service, -1, &theirs.version, -1);
                }
                // Socket authentication needs all three: major version 5 or later, capability 1
                // and a non-zero mode. A peer at 4.9, or one with mode 0, is used without it.
                if (!failed(blk) && theirs.version.major >= kAuthMinMajor && theirs.capability == 1 &&
                    theirs.security_mode != 0) {
                    // The socket is looked up only now, after the exchange, because the connection
                    // may have gone in the meantime.
                    int pos;
                    int32_t s = -1, pf;
                    if (!conn::find_open(node, service, &pos, &s, &pf))
                        push(blk, err::CONN_VANISHED_BEFORE_AUTH);
                    else if (!security::authenticate_as_client(s, blk))
                        push(blk, err::CONN_CLIENT_AUTH_FAILED);
                }
            }
        } catch (...) {
            push(blk, err::CONNECT_REQ_NO_MEMORY);
        }
    }
    // Any failure so far, a thrown exception included, ends with the connection closed. The close
    // gets a block of its own so that blk keeps the error that caused it.
    if (failed(blk)) {
        DUNAX_ERRBLK cb = cleared_block();
        conn::close(node, service, -1, nullptr, &cb);
        return 0;
    }
    return found;
}

// Overwrites the credential in place up to its first zero byte, so "abc" becomes three blanks and
// all lengths and offsets stay valid. A message that is no CONNECT, or lacks the member, is left
// as it is.
void blank_connect_credential(uint8_t* msg, uint32_t size) noexcept {
    if (!is_connect_with_body(msg, size)) return;
    uint32_t data = 0;
    uint64_t off = 0, len = 0;
    if (!connect_layout(msg, size, &data) || !connect_member(msg, size, data, 6, &off, &len)) return;
    char* p = reinterpret_cast<char*>(msg + off);
    for (uint64_t i = 0; i < len && p[i]; ++i) p[i] = ' ';
}

void record_message(bool sent, const uint8_t* msg, uint32_t size) noexcept {
    if (!is_connect_with_body(msg, size)) {
        events::message(sent, msg, size);
        return;
    }
    // A CONNECT carries the account's credential: the record gets blanks.
    std::unique_ptr<uint8_t, Freer> copy(static_cast<uint8_t*>(std::malloc(size)));
    // Without memory for a copy the event is dropped, as recording the original would show the
    // credential.
    if (!copy) return;
    std::memcpy(copy.get(), msg, size);
    blank_connect_credential(copy.get(), size);
    events::message(sent, copy.get(), size);
}

// False only when the fixed fields are not there; a text that is missing or does not fit comes
// back empty. The strings may throw on lack of memory, which the caller must catch.
bool read_connect_request(const uint8_t* msg, uint32_t size, ConnectBody* body,
                          ConnectAccount* account) {
    *account = ConnectAccount{};
    if (!read_connect_body(msg, size, body)) return false;
    uint32_t data = 0;
    connect_layout(msg, size, &data);
    account->user = connect_text(msg, size, data, 4);
    account->domain = connect_text(msg, size, data, 5);
    account->credential = connect_text(msg, size, data, 6);
    return true;
}

// Answers a CONNECT received on sock and returns whether the peer is accepted. It changes m in
// place: the credential is blanked and the fixed fields are replaced by this program's own.
bool answer_connect(uint8_t* m, uint32_t size, int32_t sock, const DUNAX_ADDRESS& peer) noexcept {
    try {
        uint32_t data = 0;
        ConnectBody theirs;
        ConnectAccount account;
        // Must come before the blanking and overwriting below: the account strings are copies, and
        // authenticate_user still needs the real credential at the end.
        const bool layout = read_connect_request(m, size, &theirs, &account);
        connect_layout(m, size, &data);
        const std::string& user = account.user;
        const std::string& domain = account.domain;
        const std::string& credential = account.credential;
        const int32_t own_mode = security::own_security_mode();
        // The reply echoes the request's texts; the requester reads only the
        // version, capability and mode, so its credential goes back blanked.
        blank_connect_credential(m, size);
        // Without the layout data is still 0, and these writes would land on the header.
        if (layout) {
            float v = pack_version(kOwnVersion);
            std::memcpy(m + data, &v, 4);
            wr32(m + data + 4, kOwnSecurityCapability);
            wr32(m + data + 8, own_mode);
        }

        // The reply is the request with the addresses swapped.
        std::unique_ptr<uint8_t, Freer> copy(static_cast<uint8_t*>(std::malloc(size)));
        if (copy) {
            std::memcpy(copy.get(), m, size);
            DUNAX_MSG_HEADER* h = msg::header(copy.get());
            // Saved first, because the next line overwrites msgSrc; it is also where the reply
            // goes.
            DUNAX_ADDRESS src = h->msgSrc;
            h->msgSrc = h->msgDest;
            h->msgDest = src;
            h->msgType = DUNAX_MT_REPLY;
            char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
            copy_name(node, src.node);
            copy_name(service, src.service);
            // Send errors stay in this local block; a connection lost on the way shows in the
            // result of set_peer_version below.
            DUNAX_ERRBLK sb = cleared_block();
            send_msg(node, service, kHandshakeTimeoutTenths, copy.get(), &sb);
        }
        // A reply that found the peer gone closed the connection (and let go
        // of the peer's authentication instance): there is nobody left to
        // authenticate, and an instance made for it now would outlive the
        // connection and refuse the peer's next one.
        if (conn::set_peer_version(nullptr, nullptr, sock, &theirs.version, now_seconds()) < 0) return false;

        // One byte longer than the name fields and zeroed, so a name that fills its whole field is
        // still terminated for the log text.
        char pn[DUNAX_NAME_LEN + 1] = {}, ps[DUNAX_NAME_LEN + 1] = {};
        std::memcpy(pn, peer.node, DUNAX_NAME_LEN);
        std::memcpy(ps, peer.service, DUNAX_NAME_LEN);
        // Equal capabilities select socket authentication, which is run only when the own mode is
        // non-zero; with mode 0 the result is true at once. Differing capabilities fall through to
        // the check of user, domain and credential.
        if (theirs.capability == kOwnSecurityCapability) {
            if (own_mode != 0 && !security::authenticate_as_server(peer, sock)) {
                write_message_log("LOG", events::format(
                                             "Authenticate Receive with client %s on node %s Failed\n",
                                             ps, pn));
                return false;
            }
            return true;
        }
        if (!security::authenticate_user(peer, sock, user.c_str(), domain.c_str(), credential.c_str())) {
            write_message_log("LOG",
                              events::format("AutenticateUser with client %s on node %s Failed\n", ps, pn));
            write_message_log("MD", "AutenticateUser Failed\n");
            return false;
        }
        return true;
    } catch (...) {
        // An exception, such as running out of memory for the texts, counts as a refusal.
        return false;
    }
}

}  // namespace dunax::transport
