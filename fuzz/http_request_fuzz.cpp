// Any bytes as a request received on a connection.
#include "fuzz/http_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http_fuzz::run(data, size, true, 0);
    return 0;
}
