// Any bytes as one client connection to the whole server: HTTP requests for
// descriptions, media and album art, SOAP control requests against a
// scanned tree, and GENA subscriptions, pipelined or cut off anywhere. The
// connection is half-closed after the input; the server must answer and
// close within the deadline, and nothing the input made may outlive it
// (the sanitizers and the leak check see to memory).
#include <cstdint>

#include "fuzz/dms_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dms_fuzz::server server;
    server.exchange(data, size);
    return 0;
}
