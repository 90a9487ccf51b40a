// The HTTP server's range and time-seek parsers on any header values: the
// input is a file size line, a RANGE value line and a TIMESEEKRANGE value.
// A byte range that is taken lies inside the file and names at least one
// byte; one that is ignored changes nothing. Fractions stay below a second.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dlna/http/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t first = input.find('\n');
    size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    if (second == std::string::npos) return 0;
    uint64_t file_size = strtoull(input.substr(0, first).c_str(), nullptr, 10);
    std::string range = input.substr(first + 1, second - first - 1);
    std::string seek = input.substr(second + 1);

    http_server server{};
    http_file_selection s{};
    s.size = dlna_uint64_make(file_size);
    int status = http_server_range_parse(&server, &s, range.c_str());
    if (status != 200 && status != 416) abort();
    if (status == 200 && !(s.flags & HTTP_SEL_RANGE) && (s.length.hi || s.length.lo || s.range_line[0]))
        abort();
    if (status == 200 && (s.flags & HTTP_SEL_RANGE)) {
        uint64_t start = dlna_uint64_value(s.start_offset);
        uint64_t length = dlna_uint64_value(s.length);
        if (length == 0 || start >= file_size || length > file_size - start) abort();
    }
    http_file_selection t{};
    if (http_server_time_seek_parse(&t, seek.c_str()) == 200) {
        if (t.npt_start.sec < 0 || t.npt_end.sec < 0) abort();
        if (t.npt_start.frac < 0 || t.npt_start.frac > 999999 || t.npt_end.frac < 0 ||
            t.npt_end.frac > 999999)
            abort();
        if (t.npt_end.sec != 0 && static_cast<uint32_t>(t.npt_end.sec - t.npt_start.sec) != t.npt_duration)
            abort();
    }
    return 0;
}
