/*
 * Judges whether a message header may go out and, for one that may not, builds the text that shows
 * why. header_ok gives the verdict; bad_header_text repeats its tests field by field to star the
 * bad ones, so a rule changed in one must be changed in the other. The report takes its names from
 * the two lookup functions and shows the destination through ascii_dump. No state is kept between
 * calls, so they can come in any order.
 */
#include "kernel/server/header_check.h"

#include <cstdio>

#include "dunax/dunax_server.h"

namespace dunax::server {

namespace {

constexpr int kDumpLine = 32;  // characters per line of a character dump

}  // namespace

// While this returns false, kMaxCheckedSize has no effect: header_ok and bad_header_text both ask
// here before they compare msgSize with it.
bool size_check_enabled() noexcept { return false; }

const char* msg_type_name(int32_t t) noexcept {
    switch (t) {
        case DUNAX_MT_REQUEST: return "REQ";
        case DUNAX_MT_REPLY: return "REPLY";
        case DUNAX_MT_NOTIFICATION: return "NOTIF";
        default: return "UNKNOWN";
    }
}

const char* trans_type_name(int32_t t) noexcept {
    // The index is the transaction code, so an entry must keep its position: GET is 1, PING is 19.
    // Codes 0, 6 and 23 hold nullptr, which the test below turns into "UNKNOWN", so the result can
    // go straight to a %s.
    static const char* const kNames[] = {
        nullptr, "GET", "GETHIST", "PUT", "DECL", "CANC", nullptr, "SHUT", "LOGBLK", "FMTBLK",
        "LOGMSG", "UNS", "CONNECT", "DISCONNECT", "FMTSTS", "MSG", "STOPGET", "ACK", "STOPPUT",
        "PING", "START_SERVER", "STOP_SERVER", "GET_SERVER_STATUS", nullptr,
        "GET_SERVER_CONFIGURATION", "ADD_SERVER", "MODIFY_SERVER_CONFIGURATION", "REMOVE_SERVER",
        "SET_LOGICAL_DEVICE", "GET_MGMT_PARAMS", "SET_MGMT_PARAMS", "REJECT",
        "DEL_LOGICAL_DEVICE", "REMOVE_SF_SERVICES", "REMOVE_TCPIP_SERVICE",
        "NOTIFY_SERVER_STATUS", "GET_SERVER_STATUS_V1", "REFRESH_COLLABORATIVE",
        "COLLABORATIVE_STATUS", "RESUME_COLLABORATIVE", "COLLAB_SOURCE_FWD_STATUS"};
    constexpr int32_t n = static_cast<int32_t>(sizeof kNames / sizeof kNames[0]);
    static_assert(sizeof kNames / sizeof kNames[0] == 41, "names of codes 0..40");
    if (t < 0 || t >= n || !kNames[t]) return "UNKNOWN";
    return kNames[t];
}

bool header_ok(const DUNAX_MSG_HEADER& h) noexcept {
    // tplsize is not judged here, which is why bad_header_text prints it with an empty mark.
    return h.msgsig == DUNAX_MSG_SIGNATURE && h.msgType >= 1 && h.msgType <= 3 &&
           h.transType >= 1 && h.transType <= kMaxTransType && h.msgSize != 0 &&
           !(size_check_enabled() && h.msgSize > kMaxCheckedSize) && h.transNum != 0 &&
           h.priority >= 1 && h.priority <= 9;
}

std::string ascii_dump(const char* title, const void* bytes, uint32_t count) {
    std::string out = title ? title : "";
    out += ':';
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (uint32_t start = 0; start < count; start += kDumpLine) {
        // The last line takes what is left: with count 40 the second line starts at 32 and n is 8.
        const uint32_t n = count - start < kDumpLine ? count - start : kDumpLine;
        std::string line;
        for (uint32_t i = 0; i < n; ++i) {
            const unsigned char c = b[start + i];
            // Ends the text of this line alone; the next line starts at its own offset, so bytes
            // behind a terminator can still show there.
            if (c == 0) break;
            line += (c < 32 || c > 126) ? '.' : static_cast<char>(c);
        }
        // The blanks go into out ahead of the collected text: with n = 8, 24 missing bytes give 72
        // blanks, then two spaces, then the characters.
        for (uint32_t i = n; i < kDumpLine && start + kDumpLine > count; ++i) out += "   ";
        out += "  ";
        out += line;
        out += '\n';
    }
    return out;
}

std::string bad_header_text(const DUNAX_MSG_HEADER& h) {
    auto mark = [](bool good) { return good ? "" : "*"; };
    const bool size_good = h.msgSize != 0 && !(size_check_enabled() && h.msgSize > kMaxCheckedSize);
    char buf[512];
    std::string out = "\n--------------Attempt to send message with bad header-------------";
    std::snprintf(buf, sizeof buf, "\nMsgSig [0x%04X]%s, MsgType [%s]%s, TransType [%s]%s",
                  static_cast<unsigned>(h.msgsig), mark(h.msgsig == DUNAX_MSG_SIGNATURE),
                  msg_type_name(h.msgType), mark(h.msgType >= 1 && h.msgType <= 3),
                  trans_type_name(h.transType),
                  mark(h.transType >= 1 && h.transType <= kMaxTransType));
    out += buf;
    // Every field prints as the 32-bit unsigned value it is on the wire.
    std::snprintf(buf, sizeof buf, "\nMsgSize %lu%s, TransNum %lu%s, TplSize %lu%s, Priority %lu%s\n",
                  static_cast<unsigned long>(h.msgSize), mark(size_good),
                  static_cast<unsigned long>(h.transNum), mark(h.transNum != 0),
                  static_cast<unsigned long>(static_cast<uint32_t>(h.tplsize)), "",
                  static_cast<unsigned long>(static_cast<uint32_t>(h.priority)),
                  mark(h.priority >= 1 && h.priority <= 9));
    out += buf;
    out += ascii_dump("Message destination node   ", h.msgDest.node, DUNAX_NAME_LEN);
    out += ascii_dump("Message destination service", h.msgDest.service, DUNAX_NAME_LEN);
    return out;
}

}  // namespace dunax::server
