// Writes the seed corpus of the message fuzz targets from messages the
// library itself builds: GET requests and replies of several shapes, a
// header-only message, templates that nest and repeat, one long enough to be
// converted member by member; for the message target also their wire forms
// (header back in host order, body as the peer sent it).
//   fuzz_corpus_gen <corpus directory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"
#include "kernel/message/wire.h"

using namespace dunax;

namespace {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<DUNAX_TEMPLATE_ITEM>;

DUNAX_TEMPLATE_ITEM it(int16_t type, int32_t length, int32_t count, int16_t dtype = 0) {
    return DUNAX_TEMPLATE_ITEM{type, dtype, length, count};
}

DUNAX_ADDRESS addr(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::snprintf(a.node, sizeof a.node, "%s", node);
    std::snprintf(a.service, sizeof a.service, "%s", service);
    return a;
}

Bytes copy_of(const void* m) {
    const auto* p = static_cast<const uint8_t*>(m);
    return Bytes(p, p + static_cast<const DUNAX_MSG_HEADER*>(m)->msgSize);
}

Bytes request(int32_t access, const Items& tpl, uint32_t n, const std::string& names, const std::vector<int32_t>& ids) {
    static const DUNAX_ADDRESS me = addr("NODE1", "CLIENT");
    static const DUNAX_ADDRESS dlgp = addr("NODE2", "DLGP");
    msg::GetRequestSpec s{};
    s.transNum = 99;
    s.priority = 3;
    s.accessType = access;
    s.reqSrc = s.replyDest = s.msgSrc = &me;
    s.msgDest = &dlgp;
    s.device = "PLANT1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    s.tagTemplate = tpl.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::build_get_request(s, &m, &blk) != msg::BuildResult::ok) {
        std::fprintf(stderr, "request not built\n");
        std::exit(1);
    }
    Bytes out = copy_of(m);
    std::free(m);
    return out;
}

Bytes reply(Bytes rq) {
    msg::GetRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::parse_get_request(rq.data(), &v, &blk)) std::exit(1);
    Bytes values(v.valuesSize + 1);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(v.numTags), DUNAX_TAG_STATUS{0, 8, 1});
    std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(v.numTags), DUNAX_TIMESTAMP{125, 1700000000});
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(reinterpret_cast<DUNAX_MESSAGE*>(rq.data()), &rs, values.data(), st.data(), ts.data(),
                              &rep, &blk);
    if (failed(blk)) {
        std::fprintf(stderr, "reply not built\n");
        std::exit(1);
    }
    return copy_of(rep);
}

Bytes plain(const Items& tpl, const Bytes& data) {
    Bytes m(DUNAX_HEADER_SIZE, 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->transType = DUNAX_TT_MSG;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->tplsize = static_cast<int32_t>(tpl.size());
    std::snprintf(h->msgSrc.node, sizeof h->msgSrc.node, "NODE1");
    std::snprintf(h->msgSrc.service, sizeof h->msgSrc.service, "SRC");
    const auto* ti = reinterpret_cast<const uint8_t*>(tpl.data());
    m.insert(m.end(), ti, ti + 12 * tpl.size());
    m.insert(m.end(), data.begin(), data.end());
    reinterpret_cast<DUNAX_MSG_HEADER*>(m.data())->msgSize = static_cast<uint32_t>(m.size());
    return m;
}

// As a receiver holds it before the body is converted.
Bytes wire_form(Bytes m, int32_t peer) {
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::convert_for_send(m.data(), static_cast<uint32_t>(m.size()), peer, &blk) != msg::SendConversion::ok) {
        std::exit(1);
    }
    msg::header_from_wire(reinterpret_cast<DUNAX_MSG_HEADER*>(m.data()));
    return m;
}

void write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus_gen <corpus directory>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::string names3("TAG1\0TAG2\0TAG3\0", 15);
    const Items longs = {it(7, 1, 1), it(4, 4, 3)};
    const Items mixed = {it(7, 4, 1), it(7, 2, 1), it(2, 2, 1, 16), it(5, 8, 1, 21), it(6, 8, 1), it(3, 6, 1, 3),
                         it(1, 4, 1, 1)};
    const std::string names4("AB\0CD\0EF\0GH\0", 12);
    std::string names1000;
    for (int i = 0; i < 1000; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "T%04d", i);
        names1000.append(b, 6);
    }

    std::vector<std::pair<std::string, Bytes>> host;
    host.emplace_back("get_request_sync", request(0, longs, 3, names3, {}));
    host.emplace_back("get_request_async_ids", request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6}));
    host.emplace_back("get_request_mixed", request(1, mixed, 4, names4, {}));
    host.emplace_back("get_reply_sync", reply(host[0].second));
    host.emplace_back("get_reply_async_ids", reply(host[1].second));
    host.emplace_back("get_reply_mixed", reply(host[2].second));
    host.emplace_back("get_reply_1000", reply(request(0, {it(7, 1, 1), it(4, 4, 1000)}, 1000, names1000, {})));
    host.emplace_back("header_only", plain({}, {}));
    host.emplace_back("nested_repeats",
                      plain({it(7, 2, 1), it(7, 2, 3), it(7, 1, 2), it(2, 2, 1), it(3, 1, 1), it(6, 8, 1)},
                            Bytes(3 * 5 + 8, 0x31)));
    Items alternating = {it(7, 200, 1)};
    for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 ? it(2, 2, 1) : it(4, 4, 1));
    host.emplace_back("long_template", plain(alternating, Bytes(600, 0x42)));

    for (const auto& [name, bytes] : host) {
        write(root / "roundtrip", name, bytes);
        write(root / "message", name, bytes);
        if (bytes.size() > DUNAX_HEADER_SIZE) {
            write(root / "message", name + "_wire_enc2", wire_form(bytes, -1));
            write(root / "message", name + "_wire_enc1", wire_form(bytes, 1));
        }
    }
    std::printf("corpus written to %s\n", root.c_str());
    return 0;
}
