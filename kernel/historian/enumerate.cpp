/*
 * Asks a node's management service for its servers or its DLGP services and turns the reply into
 * something a C caller can hold. Both calls send their command through ask, which reports through
 * blk, and then differ in ownership. The server list is parsed from XML and kept per thread, while
 * the service text is copied into a block the caller frees.
 */
#include "kernel/historian/enumerate.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/historian/servers_xml.h"
#include "kernel/mgmt/conversation.h"

namespace dunax::historian {

namespace {

// The last list handed out in this thread.
thread_local std::unique_ptr<ServerList> t_servers;

// The outcome is taken from blk after the send, so callers should hand in a block that holds no
// earlier failure.
bool ask(const char* node, int32_t timeout, const char* command, const uint8_t** data, uint32_t* length,
         DUNAX_ERRBLK* blk) {
    uint8_t buf[mgmt::kCommandBytes];
    // A missing node and a command that does not fit the buffer share one code, and neither sends
    // anything.
    if (!node || !*node || !mgmt::command_buffer({command}, buf)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    mgmt::send_message(identity::application_address(), node, timeout, buf, mgmt::kCommandBytes, true, data,
                       length, blk);
    return !failed(blk);
}

void log_failure(const char* node) {
    log::messagef("EnumerateServerInstances", "Error listing DUNAX server instances from node [%s] \n",
                  node ? node : "");
}

}  // namespace

const DUNAX_SERVER_CONFIG* enumerate_servers(const char* node, int32_t timeout, int32_t* count,
                                             DUNAX_ERRBLK* blk) noexcept {
    try {
        if (count) *count = 0;
        // Dropped before the request, so pointers from this thread's previous call become invalid
        // even if this one fails.
        t_servers.reset();
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!ask(node, timeout, "EnumerateServers", &data, &length, blk)) {
            log_failure(node);
            return nullptr;
        }
        // A terminating NUL the service may send is not part of the document.
        while (length > 0 && data[length - 1] == '\0') --length;
        auto list = servers_from_xml(reinterpret_cast<const char*>(data), length);
        if (!list) {
            push(blk, err::HISTORIAN_SERVERS_XML_REFUSED);
            log_failure(node);
            return nullptr;
        }
        t_servers = std::move(list);
        if (count) *count = static_cast<int32_t>(t_servers->records.size());
        // An empty list is a success: null, a count of 0 and no code pushed.
        return t_servers->records.empty() ? nullptr : t_servers->records.data();
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        return nullptr;
    }
}

char* enumerate_dlgp_services(const char* node, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    try {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!ask(node, timeout, "EnumerateDLGPServices", &data, &length, blk)) {
            log_failure(node);
            return nullptr;
        }
        // The sum is made in size_t so that the largest length cannot wrap to 0. An empty reply
        // gives "", not null.
        char* out = static_cast<char*>(std::malloc(size_t{length} + 1));
        if (!out) {
            push(blk, err::HISTORIAN_NO_MEMORY);
            return nullptr;
        }
        if (length) std::memcpy(out, data, length);
        out[length] = '\0';
        return out;
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        return nullptr;
    }
}

}  // namespace dunax::historian
