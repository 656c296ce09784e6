// What the transport asks, answered from the socket security list, the
// denied-clients file, the authentication instances and the plug-in.
#include "kernel/security/hooks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/status.h"
#include "kernel/platform/socket.h"
#include "kernel/security/account.h"
#include "kernel/security/files.h"
#include "kernel/security/instances.h"
#include "kernel/security/plugin.h"
#include "kernel/security/socket_list.h"

namespace dunax::security {

namespace {

// A name that fills all DUNAX_NAME_LEN bytes has no terminator, so strnlen bounds the copy; a
// shorter one ends at its first null byte.
std::string field(const char (&f)[DUNAX_NAME_LEN]) { return std::string(f, strnlen(f, DUNAX_NAME_LEN)); }

// Replaces the whole kept list, so a later allows_address call answers from the registry as it
// stood at this load.
void load_list(void*) noexcept { socket_list::load(); }

bool allows_address(void*, uint32_t addr_net) noexcept { return socket_list::allows(addr_net); }

// state() returns 2 when a load was tried but security is not active; that counts as 0 here. The
// call may itself load the plug-in.
int32_t own_mode(void*) noexcept { return state() == 1 ? 1 : 0; }

// len is the size of each of the three buffers, not their total. The strings are all built before
// the first copy, so a failure there returns false with the buffers unwritten.
bool own_account(void*, char* user, char* domain, char* credential, std::size_t len) noexcept {
    try {
        if (len == 0) return false;
        const std::string u = account::user();
        const std::string d = account::domain();
        const std::string c = files::credential_for(dirs::def_dir(), d, u, len);
        auto put = [len](char* out, const std::string& s) {
            // Longer text is cut to leave room for the terminator: with len 8, a ten-character
            // user is stored as its first seven characters.
            const size_t n = std::min(s.size(), len - 1);
            std::memcpy(out, s.data(), n);
            out[n] = '\0';
        };
        put(user, u);
        put(domain, d);
        put(credential, c);
        return true;
    } catch (...) {
        return false;
    }
}

// The socket in blocking mode around a plug-in call that speaks over it.
template <class F>
int32_t blocking(int32_t sock, bool report, F&& call) {
    // A failed switch to blocking mode is printed when report is set, and the call runs
    // regardless.
    int err = 0;
    if (!pal::net::set_nonblocking(sock, false, &err) && report)
        std::printf("Error calling ioctlsocket(): %ld\n", static_cast<long>(err));
    const int32_t r = call();
    // Non-blocking mode is set whatever the call returned; the mode the socket had before is not
    // looked up.
    pal::net::set_nonblocking(sock, true, &err);
    return r;
}

bool authenticate_as_client(void*, int32_t sock, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    const Plugin* p = active_plugin();
    if (!p) return true;
    // The client side has no peer instance to select, so it works on a temporary one, which both
    // paths below delete.
    p->create_tmp_instance();
    char user[DUNAXAUTH_IDENTITY_LEN] = {}, domain[DUNAXAUTH_IDENTITY_LEN] = {};
    // A nonzero result from either call lets the handshake go ahead. The null credential is tried
    // only when the identity call returns 0, and AUTH_NO_IDENTITY follows only when both return 0.
    if (p->get_authenticated_identity(user, domain) != 0 ||
        p->set_authentication_credential(nullptr, nullptr, nullptr) != 0) {
        const int32_t ok = blocking(sock, true, [&] { return p->socket_authentication_client(sock); });
        p->delete_tmp_instance();
        if (ok == 0) {
            push(blk, err::AUTH_CLIENT_REFUSED);
            return false;
        }
        return true;
    }
    push(blk, err::AUTH_NO_IDENTITY);
    p->delete_tmp_instance();
    return false;
}

bool authenticate_as_server(void*, const DUNAX_ADDRESS& peer, int32_t sock) noexcept {
    const Plugin* p = active_plugin();
    // The instance is made even when no plug-in is active, because the status set below needs one.
    // A full table gives -1 and the peer is refused.
    const int idx = instances::lookup(peer, loaded_plugin());
    if (idx < 0) return false;
    if (p) {
        p->set_instance(idx);
        const int32_t ok = blocking(sock, false, [&] { return p->socket_authentication_server(sock); });
        if (ok == 0) {
            // The -1 stays in the instance, so peer_may_request refuses this peer until the status
            // is set again or the instance is released.
            instances::set_status(idx, -1);
            return false;
        }
        instances::set_authenticated(idx, sock);
    }
    instances::set_status(idx, 1);
    return true;
}

// The plug-in takes domain before user, the reverse of this signature. A refusal leaves the
// instance's status and recorded socket as they were.
bool authenticate_user(void*, const DUNAX_ADDRESS& peer, int32_t sock, const char* user,
                       const char* domain, const char* credential) noexcept {
    const Plugin* p = active_plugin();
    if (!p) return true;
    const int idx = instances::lookup(peer, loaded_plugin());
    if (idx < 0) return false;
    p->set_instance(idx);
    if (p->authenticate_user(domain, user, credential) == 0) return false;
    instances::set_authenticated(idx, sock);
    return true;
}

bool peer_may_request(void*, const DUNAX_ADDRESS& peer) noexcept {
    try {
        // Called for its effect: it may load the plug-in, so that the lookup below can announce a
        // new instance to it.
        state();
        const int idx = instances::lookup(peer, loaded_plugin());
        if (idx < 0) return false;
        int16_t s = instances::status(idx);
        // Any other status means undecided, so the file is consulted once and the answer kept. A
        // later edit of the file reaches this peer only after its instance is released.
        if (s != 1 && s != -1) {
            s = files::denied(field(peer.node), field(peer.service)) ? -1 : 1;
            instances::set_status(idx, s);
        }
        return s == 1;
    } catch (...) {
        return false;
    }
}

// With a plug-in active, the answer is tied to the socket: a peer that authenticated on socket 5
// is not authenticated on socket 6.
bool peer_authenticated(void*, const DUNAX_ADDRESS& peer, int32_t sock) noexcept {
    if (!active_plugin()) return true;
    return instances::authenticated(peer, sock);
}

void impersonate(void*, const DUNAX_ADDRESS& client) noexcept {
    const Plugin* p = active_plugin();
    if (!p) return;
    const int idx = instances::lookup(client, loaded_plugin());
    if (idx < 0) return;
    // The instance is selected first, as the three calls after it name no peer. The old context is
    // reverted before the client's is taken on.
    p->set_instance(idx);
    p->authenticate();
    p->revert_context();
    p->impersonate_context();
}

void revert(void*) noexcept {
    // Uses the loaded rather than the active plug-in, so a context taken on earlier is still
    // reverted if security was switched off in between.
    if (const Plugin* p = loaded_plugin()) p->revert_context();
}

void release_peer(void*, const DUNAX_ADDRESS& peer) noexcept { instances::release(peer, loaded_plugin()); }

// state() also gives 2 when the plug-in loaded but security was switched off since, so the switch
// has to be tested too.
bool library_missing(void*) noexcept { return switched_on() && state() == 2; }

// Built once during static initialisation and constant afterwards, so table() can hand out its
// address without a lock. Each hook ignores its leading void pointer.
const transport::security::Table kTable = [] {
    transport::security::Table t;
    t.load_list = load_list;
    t.allows_address = allows_address;
    t.own_mode = own_mode;
    t.own_account = own_account;
    t.authenticate_as_client = authenticate_as_client;
    t.authenticate_as_server = authenticate_as_server;
    t.authenticate_user = authenticate_user;
    t.peer_may_request = peer_may_request;
    t.peer_authenticated = peer_authenticated;
    t.impersonate = impersonate;
    t.revert = revert;
    t.release_peer = release_peer;
    t.library_missing = library_missing;
    return t;
}();

}  // namespace

const transport::security::Table* table() noexcept { return &kTable; }

}  // namespace dunax::security
