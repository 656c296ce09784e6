// Arbitrary bytes as the management service's server list: the reader must
// never read outside the input, refuse or keep every record within the
// schema's limits, and hand out texts that end inside their bounds.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "kernel/historian/servers_xml.h"

using namespace dunax;

namespace {

void check_text(const char* s, size_t max, const char* what) {
    if (!s) fuzz::broken(what);
    if (strnlen(s, max + 1) > max) fuzz::broken(what);
}

void check_name(const char (&n)[DUNAX_NAME_LEN], const char* what) {
    if (strnlen(n, DUNAX_NAME_LEN) >= DUNAX_NAME_LEN) fuzz::broken(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > historian::kMaxXmlBytes + 16) return 0;
    if (size == 0) return 0;
    // A copy of exactly the input's length, so a read past its end is seen.
    const std::vector<char> b(data, data + size);
    auto list = historian::servers_from_xml(b.data(), size);
    if (!list) return 0;
    if (size > historian::kMaxXmlBytes) fuzz::broken("an oversized document was read");
    if (list->records.size() > historian::kMaxServers) fuzz::broken("too many servers");
    for (const DUNAX_SERVER_CONFIG& r : list->records) {
        check_text(r.name, historian::kMaxTextBytes, "server name");
        check_text(r.userName, historian::kMaxTextBytes, "user name");
        check_text(r.storeFilePath, historian::kMaxTextBytes, "store file path");
        check_name(r.dlgpService, "service");
        check_name(r.histDlgpService, "history service");
        if (r.encodedPassword) fuzz::broken("a password came out of the list");
        if (r.componentCount < 0 || static_cast<size_t>(r.componentCount) > historian::kMaxComponents)
            fuzz::broken("component count");
        if ((r.componentCount == 0) != (r.components == nullptr)) fuzz::broken("component table");
        for (int32_t i = 0; i < r.componentCount; ++i) {
            const DUNAX_SERVER_COMPONENT* c = r.components[i];
            if (!c) fuzz::broken("component");
            check_text(c->name, historian::kMaxTextBytes, "component name");
            check_text(c->executable, historian::kMaxTextBytes, "executable");
            check_text(c->arguments, historian::kMaxTextBytes, "arguments");
            check_name(c->service, "component service");
        }
    }
    // Reading is deterministic: a second reading gives the same records.
    auto again = historian::servers_from_xml(b.data(), size);
    if (!again || again->records.size() != list->records.size()) fuzz::broken("second reading differs");
    for (size_t i = 0; i < list->records.size(); ++i)
        if (std::strcmp(again->records[i].name, list->records[i].name) != 0 ||
            again->records[i].dlgpServicePort != list->records[i].dlgpServicePort)
            fuzz::broken("second reading differs");
    return 0;
}
