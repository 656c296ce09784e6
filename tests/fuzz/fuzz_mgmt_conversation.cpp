// The requesting side of the management conversation against a peer whose
// bytes are the input. An exported management operation, chosen by the
// flag byte, connects to the management service (a raw listener of this
// process standing in for it), sends its CONNECT and its request, and takes
// what the peer sends through the transport (header checks, framing, the
// CONNECT exchange, the matching of the reply's number) into the
// operation's reply reader. Whatever the bytes, every operation must end
// without waiting out its time-out, hand out a record only beside a status
// block without failure, and every text of a record must end inside it.
//
// The peer answers as a management service does: it reads the CONNECT
// request, sends the first message of the stream, reads the operation's
// request and sends the rest; then it resets the connection. Unless the
// flag byte says to keep them as sent, the first message gets the CONNECT's
// transaction number and the others the request's, so that the inputs reach
// the readers. A first message that is no whole message, or that the
// library cannot take for the CONNECT's answer, goes out with the rest at
// once. Input: a flag byte (bits 0-1 as in loopback.h; bits 2-5 the
// operation; bit 6 keeps the transaction numbers) and the stream.
#include <fcntl.h>

#include <optional>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/codes.h"
#include "loopback.h"

using namespace dunax;

namespace {

constexpr uint8_t kKeepNumbers = 1u << (fuzz::kModeShift + 4);
constexpr int kOperations = 13;
constexpr int32_t kTimeoutTenths = 50;            // never reached: the peer ends every exchange
constexpr int kPeerWaitMs = 10000;                // for the library's next message
constexpr uint32_t kMaxLibraryMessage = 1 << 20;  // what the library sends is far smaller
constexpr size_t kWireTransNum = offsetof(DUNAX_MSG_HEADER, transNum);
constexpr size_t kWireTransType = offsetof(DUNAX_MSG_HEADER, transType);
constexpr const char* kDevice = "FUZZDEV";

// Written once the operation has returned: the stand-in then waits for
// nothing more.
int g_done[2] = {-1, -1};

// A private node: its management service and a device server both on the
// port of this process's listener, the checksum on as in loopback.h.
class Node {
public:
    Node() {
        inst_.write_file("def/dunax_nodename.txt", "localhost\n");
        port_ = inst_.hold_port();
        if (port_ <= 0) fuzz::broken("no free port");
        inst_.add_service(DUNAX_MANAGER_SERVICE, port_);
        inst_.add_service(kDevice, port_);
        inst_.write_registry(std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
                             "\"DUNAXChecksum\"=dword:00000001\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes]\r\n"
                             "\"" + std::string(fuzz::kNoChecksumNode) + "\"=dword:00000001\r\n");
        if (::pipe2(g_done, O_CLOEXEC | O_NONBLOCK) != 0) fuzz::broken("no pipe");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 8) != 0)
            fuzz::broken("the stand-in listener did not start");
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_CLIENT_INIT("FUZZMGMT", &blk);
        if (failed(blk)) fuzz::broken("the client did not start");
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        transport::reread_checksum_settings();
    }
    ~Node() {
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_EXIT(&blk);
        ::close(listener_);
    }
    int listener() const { return listener_; }

private:
    test::Installation inst_;
    int port_ = 0;
    int listener_ = -1;
};

bool wait_for(int fd, short events, int ms) {
    pollfd p[2] = {{fd, events, 0}, {g_done[0], POLLIN, 0}};
    int r;
    do {
        r = ::poll(p, 2, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && p[0].revents != 0 && p[1].revents == 0;
}

bool read_exactly(int fd, uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (!wait_for(fd, POLLIN, kPeerWaitMs)) return false;
        const ssize_t r = ::recv(fd, p + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The next message the library sends (header in network order); its
// transaction number, or nothing when the library closed or sent none.
std::optional<uint32_t> library_message(int fd) {
    uint8_t h[DUNAX_HEADER_SIZE];
    if (!read_exactly(fd, h, sizeof h)) return std::nullopt;
    const uint32_t size = fuzz::get_be32(h + fuzz::kWireSize);
    if (size < DUNAX_HEADER_SIZE || size > kMaxLibraryMessage) fuzz::broken("the library sent a bad size");
    std::vector<uint8_t> rest(size - DUNAX_HEADER_SIZE);
    if (!read_exactly(fd, rest.data(), rest.size())) return std::nullopt;
    return fuzz::get_be32(h + kWireTransNum);
}

void send_all(int fd, const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the library closed: what it has read is all
        done += static_cast<size_t>(w);
    }
}

void number_messages(uint8_t* p, size_t n, uint32_t trans_num) {
    for (size_t off = 0; n - off >= DUNAX_HEADER_SIZE;) {
        const uint32_t size = fuzz::get_be32(p + off + fuzz::kWireSize);
        if (size < DUNAX_HEADER_SIZE || size > n - off) return;
        fuzz::put_be32(p + off + kWireTransNum, trans_num);
        off += size;
    }
}

// One conversation of the stand-in management service.
void answer(int listener, std::vector<uint8_t> stream, uint8_t flags) {
    if (!wait_for(listener, POLLIN, kPeerWaitMs)) return;  // the operation never connected
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, as the listener's flag is not inherited
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &fuzz::kPeerSendBuffer, sizeof fuzz::kPeerSendBuffer);
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    const bool renumber = !(flags & kKeepNumbers);
    const uint8_t fix_sizes = flags & fuzz::kFixSizes, fix_sums = flags & fuzz::kFixChecksums;

    fuzz::mend_stream(fix_sizes, stream.data(), stream.size());
    const std::optional<uint32_t> connect_num = library_message(fd);
    if (!connect_num) {
        ::close(fd);
        return;
    }
    // The first message, and whether the library may take it for the
    // CONNECT's answer and then send its request.
    size_t first = stream.size();
    if (stream.size() >= DUNAX_HEADER_SIZE) {
        const uint32_t size = fuzz::get_be32(stream.data() + fuzz::kWireSize);
        if (size >= DUNAX_HEADER_SIZE && size <= stream.size()) first = size;
    }
    const bool whole = stream.size() >= DUNAX_HEADER_SIZE &&
                       (first < stream.size() || fuzz::whole_messages(stream.data(), stream.size()));
    if (whole && renumber) number_messages(stream.data(), first, *connect_num);
    const bool answers = whole && fuzz::get_be32(stream.data() + kWireTransNum) == *connect_num &&
                         static_cast<int32_t>(fuzz::get_be32(stream.data() + kWireTransType)) != DUNAX_TT_UNS;
    if (!answers) first = stream.size();
    fuzz::mend_stream(fix_sums, stream.data(), first);
    send_all(fd, stream.data(), first);
    if (first < stream.size()) {
        const std::optional<uint32_t> request_num = library_message(fd);
        if (request_num) {
            uint8_t* rest = stream.data() + first;
            const size_t n = stream.size() - first;
            if (renumber) number_messages(rest, n, *request_num);
            fuzz::mend_stream(fix_sums, rest, n);
            send_all(fd, rest, n);
        }
    }
    // Everything the library reads comes before the reset.
    ::close(fd);
}

bool ends_inside(const char* s, size_t limit) { return s && strnlen(s, limit + 1) <= limit; }

void check_status(DUNAX_DEVICE_STATUS* rec, const DUNAX_ERRBLK& blk, size_t limit) {
    if (!rec) return;
    if (failed(blk)) fuzz::broken("a status record beside a failure");
    if (!ends_inside(rec->service, limit)) fuzz::broken("service name");
    if (rec->componentCount < 0 || (rec->componentCount > 0 && !rec->components)) fuzz::broken("component table");
    if (static_cast<size_t>(rec->componentCount) > limit) fuzz::broken("more components than bytes");
    for (int32_t i = 0; i < rec->componentCount; ++i)
        if (!ends_inside(rec->components[i].name, limit)) fuzz::broken("component name");
    DUNAX_MGMT_FreeDeviceStatus(rec);
}

void check_config(DUNAX_SERVER_CONFIG* cfg, size_t limit) {
    if (cfg->componentCount < 0 || static_cast<size_t>(cfg->componentCount) > limit) fuzz::broken("count");
    for (const char* s : {cfg->name, cfg->userName, cfg->encodedPassword, cfg->storeFilePath})
        if (s && !ends_inside(s, limit)) fuzz::broken("configuration text");
    for (int32_t i = 0; i < cfg->componentCount && cfg->components; ++i) {
        const DUNAX_SERVER_COMPONENT* c = cfg->components[i];
        if (!c) continue;
        for (const char* s : {c->name, c->executable, c->arguments})
            if (s && !ends_inside(s, limit)) fuzz::broken("component text");
    }
    DUNAX_MGMT_FreeSrvCfg(cfg);
    if (cfg->name || cfg->components) fuzz::broken("record not cleared");
}

// The operation `which`, against the stand-in.
void operate(int which, size_t limit) {
    DUNAX_ADDRESS device{};
    std::snprintf(device.node, sizeof device.node, "localhost");
    std::snprintf(device.service, sizeof device.service, "%s", kDevice);
    DUNAX_ERRBLK blk = cleared_block();
    switch (which) {
    case 0:
    case 1: {
        DUNAX_DEVICE_STATUS sentinel{};
        DUNAX_DEVICE_STATUS* rec = &sentinel;
        if (which == 0)
            DUNAX_MGMT_GET_DEVICE_STATUS(nullptr, &device, kTimeoutTenths, &rec, &blk);
        else
            DUNAX_MGMT_GET_DEVICE_STATUS_V1(nullptr, &device, kTimeoutTenths, &rec, &blk);
        if (rec == &sentinel) break;
        if (!rec && !failed(blk)) fuzz::broken("no record and no failure");
        check_status(rec, blk, limit);
        break;
    }
    case 2: {
        DUNAX_UADEVICE_STATUS* rec = nullptr;
        DUNAX_MGMT_GET_UADEVICE_STATUS(nullptr, &device, kTimeoutTenths, &rec, &blk);
        if (rec && failed(blk)) fuzz::broken("a server status beside a failure");
        DUNAX_MGMT_FreeFromDll(rec);
        break;
    }
    case 3: {
        DUNAX_SERVER_CONFIG cfg{};
        DUNAX_MGMT_GET_SRV_CFG(nullptr, &device, kTimeoutTenths, &cfg, &blk);
        check_config(&cfg, limit);
        break;
    }
    case 4: {
        uint8_t cmd[64] = "EnumerateServers";
        void* data = nullptr;
        uint32_t len = 0x5A5A5A5A;
        DUNAX_MGMT_SEND_MESSAGE(nullptr, "localhost", kTimeoutTenths, cmd, sizeof cmd, 1, &data, &len, &blk);
        if (!failed(blk) && (len > limit || (len && !data))) fuzz::broken("reply data larger than the stream");
        if (failed(blk) && len != 0x5A5A5A5A) fuzz::broken("reply data beside a failure");
        break;
    }
    case 5: {
        int32_t connect_timeout = -7, period = -7;
        DUNAX_MGMT_GET_MGMT_CFG(nullptr, &device, kTimeoutTenths, &connect_timeout, &period, &blk);
        break;
    }
    case 6: {
        DUNAX_SERVER_COMPONENT comp{const_cast<char*>("MAIN"), "FUZZDEV", 0, const_cast<char*>("/opt/x"),
                                    const_cast<char*>("-v"), 0};
        DUNAX_SERVER_COMPONENT* table[1] = {&comp};
        DUNAX_SERVER_CONFIG cfg{};
        cfg.name = const_cast<char*>("PLANT");
        std::snprintf(cfg.dlgpService, sizeof cfg.dlgpService, "%s", kDevice);
        cfg.componentCount = 1;
        cfg.components = table;
        int32_t bad = -7;
        DUNAX_MGMT_SET_SRV_CFG(0, nullptr, &device, kTimeoutTenths, &cfg, &bad, &blk);
        break;
    }
    case 7: DUNAX_MGMT_START_DEVICE(nullptr, &device, kTimeoutTenths, &blk); break;
    case 8: DUNAX_MGMT_STOP_DEVICE(nullptr, &device, kTimeoutTenths, &blk); break;
    case 9: {
        const int32_t option = 1;
        DUNAX_MGMT_REMOVE_SERVER2(nullptr, &device, &option, kTimeoutTenths, &blk);
        break;
    }
    case 10: {
        DUNAX_LOGICAL_DEVICE_RECORD rec{};
        std::snprintf(rec.device, sizeof rec.device, "PLANT7");
        std::snprintf(rec.node, sizeof rec.node, "localhost");
        std::snprintf(rec.service, sizeof rec.service, "%s", kDevice);
        DUNAX_MGMT_SET_LOG_DEV(nullptr, &device, &rec, kTimeoutTenths, &blk);
        break;
    }
    case 11:
    case 12: {
        // Sent to the device server itself, from this client's own address.
        DUNAX_ADDRESS me{};
        DUNAX_USR_GetApplicationID(&me);
        int32_t v = 0x5A5A5A5A;
        if (which == 11)
            DUNAX_MGMT_GET_COLLAB_CHANGETYPE(&me, &device, kTimeoutTenths, &v, &blk);
        else
            DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS(&me, &device, kTimeoutTenths, &v, &blk);
        if (failed(blk) && v != 0x5A5A5A5A) fuzz::broken("a value beside a failure");
        break;
    }
    }
    // The peer has sent all it will and reset: a time-out means a wait for
    // bytes that were never coming.
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i)
        for (const Code& c : {err::MSG_RECV_TIMEOUT, err::SRV_MSG_TIMEOUT, err::MGMT_START_TIMEOUT,
                              err::MGMT_STOP_TIMEOUT, err::MGMT_REMOVE_TIMEOUT})
            if (blk.code[i] == c.code && blk.facility[i] == c.facility)
                fuzz::broken("an exchange waited out its time-out");
}

// Connections an earlier input left in the backlog, and an earlier done
// signal.
void drain(int listener) {
    for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    uint8_t b[64];
    while (::read(g_done[0], b, sizeof b) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > fuzz::kMaxStream) return 0;
    static Node node;
    const uint8_t flags = data[0];
    drain(node.listener());
    std::thread peer(answer, node.listener(), std::vector<uint8_t>(data + 1, data + size), flags);
    operate(((flags >> fuzz::kModeShift) & 15) % kOperations, size);
    const uint8_t one = 1;
    if (::write(g_done[1], &one, 1) != 1) fuzz::broken("the done signal");
    peer.join();
    fuzz::close_connections();
    return 0;
}
