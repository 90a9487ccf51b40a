// Cost of building texts and XML documents: every HTTP header block goes
// through sbuf, every SOAP request is parsed into sXML, every description and
// response is printed from it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dlna/base/sbuf.h"
#include "dlna/xml/sxml.h"
#include "peer/memory_peer.h"

namespace {

// A file that cannot be opened yields an empty string and no error, so a wrong path would show up
// only as a benchmark over zero bytes.
std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file is read on the first call and kept for later runs. parse_description calls this before
// its timed loop, so disk access is not measured.
const std::string& description() {
    static const std::string text = read_file(DLNA_SOURCE_DIR "/data/dms.xml");
    return text;
}

// A Browse result of many items, as a ContentDirectory response carries.
std::string large_document(int items) {
    // Each title holds an entity, so parsing and printing meet character escapes in every item and
    // not just plain text.
    std::string text = "<Result>";
    for (int i = 0; i < items; ++i)
        text += "<item id=\"" + std::to_string(i) +
                "\" parentID=\"0\" restricted=\"1\"><title>Track &amp; title " + std::to_string(i) +
                "</title><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.1:2869/" +
                std::to_string(i) + ".mp3</res></item>";
    return text + "</Result>";
}

// One sbuf serves all rounds and is only reset between them, so this measures filling a buffer
// already in use; sbuf_grow covers starting from empty.
void sbuf_header_block(benchmark::State& state) {
    sbuf b;
    sbuf_init(&b);
    for (auto _ : state) {
        sbuf_reset(&b);
        sbuf_add_str(&b, "HTTP/1.1 200 OK\r\n");
        sbuf_printf(&b, "CONTENT-LENGTH: %u\r\n", 123456u);
        sbuf_add_str(&b, "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n");
        sbuf_add_str(&b, "SERVER: OBU/1.0 UPnP/1.0 DLNADOC/1.50\r\n\r\n");
        benchmark::DoNotOptimize(b.buf);
    }
    sbuf_free_buffer(&b);
}
BENCHMARK(sbuf_header_block);

// Growth from empty by doubling: the cost per byte stays flat with size.
void sbuf_grow(benchmark::State& state) {
    const std::string piece(64, 'x');
    for (auto _ : state) {
        // A new buffer in each round puts every growth step inside the timing.
        sbuf b;
        sbuf_init(&b);
        // Adds 64 bytes a time, so 1024 bytes take 16 calls. The sizes run are multiples of 64,
        // which makes state.range(0) the exact number of bytes added.
        for (int64_t n = 0; n < state.range(0); n += 64) sbuf_add(&b, piece.data(), 64);
        benchmark::DoNotOptimize(b.buf);
        sbuf_free_buffer(&b);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sbuf_grow)->Range(1 << 10, 1 << 24);

void parse_description(benchmark::State& state) {
    const std::string& text = description();
    for (auto _ : state) {
        // Starts null so that a parse that yields no document skips the free.
        sXML* d = nullptr;
        sXML_ParseBuffer(text.data(), static_cast<uint32_t>(text.size()), &d);
        benchmark::DoNotOptimize(d);
        if (d) sXML_Free(d);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parse_description);

void parse_print_large(benchmark::State& state) {
    // The text is built outside the timed loop; only parsing, printing and freeing are measured.
    const std::string text = large_document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sXML* d = nullptr;
        sXML_ParseBuffer(text.data(), static_cast<uint32_t>(text.size()), &d);
        // The printed text is a separate allocation from the tree, so each is released on its own.
        char* printed = d ? sXML_PrintDocument(d) : nullptr;
        benchmark::DoNotOptimize(printed);
        xfree(0, printed);
        if (d) sXML_Free(d);
    }
    // Counts the input text once per round, although the round both parses and prints it.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parse_print_large)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
