// Cost of converting one tag text, as a folder scan does for every title,
// artist and album.
#include <benchmark/benchmark.h>

#include <string>

#include "peer/charset_peer.h"

namespace {

void convert_utf16(benchmark::State& state) {
    std::u16string title = u"Symphonie N\u00B0 9 \u2014 Allegro ma non troppo";
    std::string in;
    // Low byte first, as UTF-16LE wants: U+2014 goes in as 14 20. The 38 units give 76 bytes, or
    // 41 once in UTF-8, well within out.
    for (char16_t c : title) in += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    char out[256];
    for (auto _ : state) {
        int32_t n = dlnaConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), DLNA_CHARSET_UTF16LE,
                                          out, sizeof out);
        // Keeps the compiler from dropping a call whose result nothing reads.
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(convert_utf16);

void guess_utf8(benchmark::State& state) {
    // C3 B6 and C3 A9 are well-formed two-byte sequences, so this text is already UTF-8.
    std::string in = "Bj\xC3\xB6rk - Unravel (Live at the Caf\xC3\xA9)";
    char out[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            dlnaGuessConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), 0, out, sizeof out));
    }
}
BENCHMARK(guess_utf8);

void guess_windows1252(benchmark::State& state) {
    // F6 before 'r' cannot be UTF-8, and 93 and 94 are quotes in Windows-1252 but control codes in
    // Latin-1. A hex escape swallows every hex digit after it, so no letter from a to f may follow
    // one directly.
    std::string in = "Bj\xF6rk - Unravel (Live at the Caf\xE9) \x93quoted\x94";
    char out[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            dlnaGuessConvertToUTF8Peer(in.data(), static_cast<int32_t>(in.size()), 0, out, sizeof out));
    }
}
BENCHMARK(guess_windows1252);

}  // namespace

BENCHMARK_MAIN();
