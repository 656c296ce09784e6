// The answering side's parse calls on arbitrary requests, as the receive
// hands them out. The first input byte chooses the call and the transaction
// and message type written into the header (so that most inputs pass the
// type check and reach the body). A parse that fails must leave its
// outputs as they were; one that succeeds must have copied only bytes of
// the request.
#include <cstring>

#include "dunax/dunax_mgmt.h"
#include "fuzz_common.h"
#include "kernel/foundation/status.h"

using namespace dunax;

namespace {

// The selector byte modulo the ten entries picks one, and the same value steers the switch below.
// DUNAX_TT_NOTIFY_SERVER_STATUS is the one entry without a case of its own, so it alone reaches
// the default branch; a new entry needs its own case or it lands there too.
constexpr int32_t kTypes[] = {DUNAX_TT_START_SERVER,       DUNAX_TT_STOP_SERVER,
                              DUNAX_TT_GET_SERVER_STATUS,  DUNAX_TT_GET_SERVER_CONFIGURATION,
                              DUNAX_TT_ADD_SERVER,         DUNAX_TT_REMOVE_SERVER,
                              DUNAX_TT_REMOVE_SF_SERVICES, DUNAX_TT_SET_LOGICAL_DEVICE,
                              DUNAX_TT_SET_MGMT_PARAMS,    DUNAX_TT_NOTIFY_SERVER_STATUS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One selector byte and a whole header are the least that works, because the header's fields
    // may be written before any parse call sees the message.
    if (size < 1 + DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    const uint8_t sel = data[0];
    fuzz::Buffer b(data + 1, size - 1);
    const int32_t type = kTypes[sel % (sizeof kTypes / sizeof kTypes[0])];
    // The top bit decides whether the header is made to match the call. Selector 0x8C is 140, and
    // 140 % 10 = 0, so the start call gets a fitting header; 0x0A also picks entry 0 but keeps the
    // input's own header bytes, which exercises the type check.
    if (sel & 0x80) {
        b.header()->transType = type;
        b.header()->msgType = type == DUNAX_TT_NOTIFY_SERVER_STATUS ? DUNAX_MT_NOTIFICATION : DUNAX_MT_REQUEST;
    }
    const DUNAX_MESSAGE* m = b.msg();
    DUNAX_ERRBLK blk;
    char service[32];
    // The fill pattern makes a write visible: untouched() holds only while all 32 bytes are still
    // 0x5A.
    std::memset(service, 0x5A, sizeof service);
    auto untouched = [&] {
        for (char c : service)
            if (c != 0x5A) return false;
        return true;
    };
    switch (type) {
    case DUNAX_TT_START_SERVER: DUNAX_MGMT_PARSE_STARTDEVREQ(m, service, &blk); break;
    case DUNAX_TT_STOP_SERVER: DUNAX_MGMT_PARSE_STOPDEVREQ(m, service, &blk); break;
    case DUNAX_TT_GET_SERVER_STATUS: DUNAX_MGMT_PARSE_GETDEVSTATREQ(m, service, &blk); break;
    case DUNAX_TT_GET_SERVER_CONFIGURATION: DUNAX_MGMT_PARSE_GETSERVCONFREQ(m, service, &blk); break;
    case DUNAX_TT_REMOVE_SERVER: DUNAX_MGMT_PARSE_REMOVESRVREQ(m, service, &blk); break;
    case DUNAX_TT_REMOVE_SF_SERVICES: {
        int32_t option = 0x5A5A5A5A;
        DUNAX_MGMT_PARSE_REMOVESRVREQ2(m, service, &option, &blk);
        if (blk.code[0] > 0 && option != 0x5A5A5A5A) fuzz::broken("option written by a failed parse");
        break;
    }
    case DUNAX_TT_ADD_SERVER: {
        DUNAX_SERVER_CONFIG cfg{};
        uint8_t add = 7;
        DUNAX_MGMT_PARSE_SETSERVCONFREQ(m, service, &add, &cfg, &blk);
        // This runs after a failed parse as well, so both the table and its entries may be null.
        for (int32_t i = 0; i < cfg.componentCount && cfg.components; ++i)
            if (cfg.components[i] && cfg.components[i]->arguments &&
                std::strlen(cfg.components[i]->arguments) > b.size())
                fuzz::broken("arguments text");
        DUNAX_MGMT_FreeSrvCfg(&cfg);
        if (cfg.name || cfg.components) fuzz::broken("record not cleared");
        break;
    }
    case DUNAX_TT_SET_LOGICAL_DEVICE: {
        DUNAX_LOGICAL_DEVICE_RECORD rec;
        std::memset(&rec, 0x5A, sizeof rec);
        DUNAX_MGMT_PARSE_SETLOGDEVREQ(m, &rec, &blk);
        // Only the first byte of the record is sampled.
        if (blk.code[0] > 0 && reinterpret_cast<uint8_t*>(&rec)[0] != 0x5A) fuzz::broken("record written");
        break;
    }
    case DUNAX_TT_SET_MGMT_PARAMS: {
        int32_t a = 1, c = 2;
        DUNAX_MGMT_PARSE_SETMGMTCONFREQ(m, &a, &c, &blk);
        if (blk.code[0] > 0 && (a != 1 || c != 2)) fuzz::broken("parameters written");
        break;
    }
    default: {
        DUNAX_UADEVICE_STATUS st;
        DUNAX_MGMT_PARSE_UADEVICE_STATUS(m, &st, &blk);
        break;
    }
    }
    // Calls that never receive the service buffer pass this trivially. The add-server call is
    // exempt, so its name may change even when it fails.
    if (blk.code[0] > 0 && type != DUNAX_TT_ADD_SERVER && !untouched()) fuzz::broken("name written by a failed parse");
    return 0;
}
