// Parser cost per request: a DLNA media GET and a SOAP Browse request, parsed
// as a connection does (parser reinitialised, bytes appended, parsed to the
// end of the message), and the builder's cost for a media response header.
// items_per_second is requests per second.
#include <benchmark/benchmark.h>

#include <string>

#include "dlna/http/http.h"
#include "dlna/http/http_parser.h"

namespace {

const std::string dlna_get =
    "GET /MediaItems/22.mp3 HTTP/1.1\r\n"
    "Host: 10.90.1.1:2869\r\n"
    "User-Agent: Platinum/1.0.5.13 DLNADOC/1.50 UPnP/1.0\r\n"
    "Accept: */*\r\n"
    "Range: bytes=1048576-\r\n"
    "getcontentFeatures.dlna.org: 1\r\n"
    "transferMode.dlna.org: Streaming\r\n"
    "TimeSeekRange.dlna.org: npt=0.000-\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

const std::string browse_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
    "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
    "<StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount><SortCriteria></SortCriteria>"
    "</u:Browse></s:Body></s:Envelope>";

const std::string soap_browse =
    "POST /upnp/control/ContentDirectory HTTP/1.1\r\n"
    "HOST: 10.90.1.1:2869\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "CONTENT-LENGTH: " +
    std::to_string(browse_body.size()) +
    "\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
    "USER-AGENT: Linux/5.10 UPnP/1.0 GUPnP/1.6\r\n"
    "\r\n" +
    browse_body;

void parse(benchmark::State& state, const std::string& bytes) {
    http_parser p{};
    for (auto _ : state) {
        http_parser_request_init(&p);
        sbuf_add(&p.raw, bytes.data(), static_cast<uint32_t>(bytes.size()));
        int r = http_parse(&p);
        while (r == HTTP_PARSE_DONE && p.state != HTTP_STATE_FINISHED) r = http_parse(&p);
        if (r != HTTP_PARSE_DONE) state.SkipWithError("request not parsed");
        benchmark::DoNotOptimize(p.headers.count);
    }
    http_message_clean(&p);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_ParseDlnaGet(benchmark::State& state) { parse(state, dlna_get); }
BENCHMARK(BM_ParseDlnaGet);

void BM_ParseSoapBrowse(benchmark::State& state) { parse(state, soap_browse); }
BENCHMARK(BM_ParseSoapBrowse);

// The same GET arriving in pieces of a few bytes, each followed by a parse.
void BM_ParseDlnaGetInPieces(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    http_parser p{};
    for (auto _ : state) {
        http_parser_request_init(&p);
        int r = HTTP_PARSE_MORE;
        for (size_t fed = 0; fed < dlna_get.size() && r == HTTP_PARSE_MORE; fed += piece) {
            sbuf_add(&p.raw, dlna_get.data() + fed,
                     static_cast<uint32_t>(std::min(piece, dlna_get.size() - fed)));
            r = http_parse(&p);
        }
        if (r != HTTP_PARSE_DONE) state.SkipWithError("request not parsed");
    }
    http_message_clean(&p);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDlnaGetInPieces)->Arg(16)->Arg(64);

void BM_BuildMediaResponseHeader(benchmark::State& state) {
    sbuf b{};
    dlna_uint64 length{0, 5242880};
    uint32_t modified = 1700000000;
    for (auto _ : state) {
        sbuf_reset(&b);
        http_build(&b, "RGTstcssc", 200, &length, "audio/mpeg", "LAST-MODIFIED: ", &modified,
                   "contentFeatures.dlna.org: ",
                   "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
        http_transfer_mode_set(&b, HTTP_TRANSFER_MODE_STREAMING);
        http_build(&b, "DSCc");
        benchmark::DoNotOptimize(b.buf);
    }
    sbuf_free_buffer(&b);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildMediaResponseHeader);

// Work that must grow with the input only: a block of N unknown headers
// followed by N repeats of a known one (each stored in constant time, the
// joined value grown by doubling), and percent-decoding a path of N escapes
// in one pass. Bytes per second stay flat as N grows.
void BM_ParseManyHeaders(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string bytes = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; i++) bytes += "X-U" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < n; i++) bytes += "RANGE: bytes=0-\r\n";
    bytes += "\r\n";
    parse(state, bytes);
}
BENCHMARK(BM_ParseManyHeaders)->Arg(1000)->Arg(10000)->Arg(40000);

void BM_DecodeEscapes(benchmark::State& state) {
    std::string path;
    for (int64_t i = 0; i < state.range(0); i++) path += "%41";
    std::string work;
    for (auto _ : state) {
        work = path;
        uint32_t len = static_cast<uint32_t>(work.size());
        uri_parse_escaped_chars(work.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}
BENCHMARK(BM_DecodeEscapes)->Arg(1000)->Arg(100000)->Arg(350000);

}  // namespace

BENCHMARK_MAIN();
