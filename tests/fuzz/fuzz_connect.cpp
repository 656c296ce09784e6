// Arbitrary bytes as the CONNECT request or reply a peer sent, in host
// order and of that length: the body reader and the account texts must
// refuse or succeed without reading outside the message, an old plain
// version must unpack without an overflow, and a packed version must
// unpack to its parts.
#include <bit>
#include <cstring>

#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/wire.h"
#include "kernel/transport/handshake.h"

using namespace dunax;

namespace {

bool zero(const DUNAX_VERSION& v) { return v.major == 0 && v.minor == 0 && v.revision == 0 && v.build == 0; }

void read_as_connect(const fuzz::Buffer& b) {
    const auto* m = b.data();
    transport::ConnectBody body;
    transport::ConnectAccount account;
    const bool ok = transport::read_connect_request(m, b.size(), &body, &account);
    if (!ok && (!zero(body.version) || body.capability || body.security_mode || !account.user.empty() ||
                !account.domain.empty() || !account.credential.empty()))
        fuzz::broken("a refused body left fields behind");
    if (account.user.size() + account.domain.size() + account.credential.size() > b.size())
        fuzz::broken("texts longer than the message");
    transport::ConnectBody alone;
    if (transport::read_connect_body(m, b.size(), &alone) != ok ||
        std::memcmp(&alone, &body, sizeof body) != 0)
        fuzz::broken("the body readers disagree");
    // Blanking the credential touches nothing but the credential's own
    // characters: the other texts and the length stay.
    {
        fuzz::Buffer copy(m, b.size());
        transport::blank_connect_credential(copy.data(), copy.size());
        transport::ConnectBody body2;
        transport::ConnectAccount after;
        if (transport::read_connect_request(copy.data(), copy.size(), &body2, &after) != ok)
            fuzz::broken("blanking changed the layout");
        const auto* h = reinterpret_cast<const DUNAX_MSG_HEADER*>(m);
        const bool connect = h->transType == DUNAX_TT_CONNECT && h->msgSize <= b.size();
        if (after.user != account.user || after.domain != account.domain ||
            after.credential.size() != account.credential.size())
            fuzz::broken("blanking changed another text or a length");
        if (connect ? after.credential.find_first_not_of(' ') != std::string::npos
                    : after.credential != account.credential)
            fuzz::broken("the credential was not blanked alone");
    }
    if (ok) {
        // A version unpacked from the wire always packs again within range.
        const DUNAX_VERSION& v = body.version;
        if (v.major < 0 || v.minor < 0 || v.revision < 0 || v.build < 0) fuzz::broken("negative version part");
    }
}

void versions(const uint8_t* data, size_t size) {
    if (size < 4) return;
    uint32_t bits;
    std::memcpy(&bits, data, 4);
    const DUNAX_VERSION v = transport::unpack_version(std::bit_cast<float>(bits));
    if (bits & 0x80000000u) {
        // Packed: every part comes back and packs to the same bits.
        const uint32_t again = std::bit_cast<uint32_t>(transport::pack_version(v));
        if (again != bits) fuzz::broken("packed version changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > fuzz::kMaxInput) return 0;
    versions(data, size);
    if (size < DUNAX_HEADER_SIZE) return 0;
    fuzz::Buffer b(data, size);
    read_as_connect(b);
    // As the receive hands it out: the body converted from its encoding.
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::convert_received(b.data(), b.size(), &blk)) read_as_connect(b);
    return 0;
}
