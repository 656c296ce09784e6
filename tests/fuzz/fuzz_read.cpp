// READ's handling of the messages a peer sends over a real loopback
// connection (see client_receive.h).
#include "client_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dunax::fuzz::ClientTarget target;
    return dunax::fuzz::run_input(target, data, size, false);
}
