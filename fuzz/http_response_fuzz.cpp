// Any bytes as the response to a request; the first byte picks the request's
// method, which decides whether a body may follow.
#include "fuzz/http_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    http_fuzz::run(data + 1, size - 1, false, data[0] % 9);
    return 0;
}
