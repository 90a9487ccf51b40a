/*
 * Builds small sound files in memory and checks what probing makes of them: RIFF/WAVE files with
 * good, odd-sized, cut or contradictory chunks, and raw PCM files described by an optional ".info"
 * side file of the same base name. The chunk builders return whole chunks that are joined under
 * one RIFF header, so a test breaks a file by changing a declared size or a single byte. The
 * results come back in a probed_info made anew for every probe. The last two tests call
 * lpcm_read_config_file directly to see its result codes.
 */
#include "dlna/media/info_wave.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "tests/media/media_fixture.h"

namespace {

// A 16-bit PCM format chunk. The resize makes the body match the declared size: 12 cuts off the
// block alignment and bits fields, 18 adds two zero bytes after them.
bytes fmt_chunk(uint32_t channels, uint32_t rate, uint32_t size = 16) {
    bytes c = {'f', 'm', 't', ' '};
    append_le32(c, size);
    append_le16(c, 1);
    append_le16(c, channels);
    append_le32(c, rate);
    append_le32(c, rate * channels * 2);
    append_le16(c, channels * 2);
    append_le16(c, 16);
    c.resize(8 + size, 0);
    return c;
}

// RIFF/WAVE with the given chunks; riff_extra adds to the RIFF size.
bytes riff(const std::vector<bytes>& chunks, int riff_extra = 0) {
    // The RIFF size counts from the form type on, so without riff_extra it is the file size less
    // 8. riff_extra changes only this declared number; no bytes are added or dropped.
    bytes body = {'W', 'A', 'V', 'E'};
    for (const bytes& c : chunks) append(body, c);
    bytes file = {'R', 'I', 'F', 'F'};
    append_le32(file, static_cast<uint32_t>(static_cast<int>(body.size()) + riff_extra));
    append(file, body);
    return file;
}

// Silence of the given size. An odd size gets no pad byte here, so callers that want one must add
// it themselves.
bytes data_chunk(uint32_t size) {
    bytes c = {'d', 'a', 't', 'a'};
    append_le32(c, size);
    c.resize(8 + size, 0);
    return c;
}

class WaveTest : public media_test {};

TEST_F(WaveTest, one_second_of_stereo) {
    bytes file = riff({fmt_chunk(2, 44100), data_chunk(44100 * 4)});
    // The 44 bytes ahead of the samples are 12 of RIFF header, 24 of format chunk and 8 of data
    // chunk header.
    ASSERT_EQ(file.size(), 44100u * 4 + 44);
    probed_info p;
    probe(write("one.wav", file), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.duration, 1.0);
    EXPECT_EQ(p.info.dur_seconds, 1);
    EXPECT_EQ(p.info.channels, 2u);
    EXPECT_EQ(p.info.sample_rate, 44100u);
    EXPECT_EQ(p.info.byte_rate, 176400u);
    EXPECT_EQ(p.info.block_align, 4u);
    EXPECT_EQ(p.info.bits_per_sample, 16u);
    EXPECT_EQ(p.info.format_tag, 1u);
    EXPECT_STREQ(p.info.pinfo, "http-get:*:audio/wav:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
}

// An odd-sized chunk is followed by a pad byte that the RIFF size counts; a
// last chunk may lack it when the RIFF size ends with the chunk.
TEST_F(WaveTest, odd_chunks_are_padded) {
    // The body is 15 bytes: "INFOISFT" is 8, the inner size 4 and "abc" 3. In nopad.wav the reader
    // takes the "f" of "fmt " for the pad, so the next size is read as 00 00 00 01, or 16777216,
    // and is refused as too large.
    bytes info = {'L', 'I', 'S', 'T'};
    append_le32(info, 15);
    append(info, "INFOISFT");
    append_le32(info, 3);
    append(info, "abc");
    bytes padded_info = info;
    padded_info.push_back(0);
    bytes odd_data = data_chunk(15);
    bytes padded_data = odd_data;
    padded_data.push_back(0);
    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"list.wav", riff({padded_info, fmt_chunk(1, 8000), data_chunk(16000)}), MEDIA_OK},
        {"lastpad.wav", riff({fmt_chunk(1, 8000), padded_data}), MEDIA_OK},
        {"nolastpad.wav", riff({fmt_chunk(1, 8000), odd_data}), MEDIA_OK},
        {"lastpadmissing.wav", riff({fmt_chunk(1, 8000), odd_data}, 1), MEDIA_OK},
        {"nopad.wav", riff({info, fmt_chunk(1, 8000), data_chunk(16000)}), MEDIA_ERR_CHUNK_SIZE},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.file), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        if (r.result == MEDIA_OK) {
            // The format chunk follows the odd chunk in list.wav, so the rate is right only if the
            // walk found its place again.
            EXPECT_EQ(p.info.sample_rate, 8000u) << r.name;
        }
    }
}

TEST_F(WaveTest, refusals) {
    bytes not_riff = riff({fmt_chunk(2, 44100)});
    not_riff[0] = 'X';
    bytes not_wave = riff({fmt_chunk(2, 44100)});
    // Offset 8 is the form type, after the RIFF id and size.
    not_wave[8] = 'X';
    bytes big_chunk = riff({fmt_chunk(2, 44100), data_chunk(100)});
    // This is the lowest byte of the little-endian data size: 100 becomes 255, while the RIFF size
    // is only 136.
    big_chunk[big_chunk.size() - 100 - 4] = 0xFF;  // data size far above the RIFF size
    // Compare trailing.wav with lastpadmissing.wav above: one missing byte after an odd last chunk
    // is accepted, but three missing bytes after an even one are a read error.
    struct row {
        const char* name;
        bytes file;
        int result;
    } rows[] = {
        {"empty.wav", {}, MEDIA_ERR_EMPTY},
        {"trailing.wav", riff({fmt_chunk(2, 44100), data_chunk(8)}, 3), MEDIA_ERR_READ},
        {"nochunk.wav", riff({}), MEDIA_ERR_READ},
        {"notriff.wav", not_riff, MEDIA_ERR_NOT_RIFF},
        {"notwave.wav", not_wave, MEDIA_ERR_NOT_WAVE},
        {"bigchunk.wav", big_chunk, MEDIA_ERR_CHUNK_SIZE},
        {"shortfmt.wav", riff({fmt_chunk(2, 44100, 12), data_chunk(8)}), MEDIA_ERR_CHUNK_SIZE},
        {"truncated.wav", bytes{'R', 'I', 'F', 'F', 40, 0}, MEDIA_ERR_READ},
        {"nofmt.wav", riff({data_chunk(64)}), MEDIA_ERR_GENERAL},
        {"nochannels.wav", riff({fmt_chunk(0, 44100), data_chunk(64)}), MEDIA_ERR_GENERAL},
        {"norate.wav", riff({fmt_chunk(2, 0), data_chunk(64)}), MEDIA_ERR_GENERAL},
    };
    for (const row& r : rows) {
        probed_info p;
        probe(write(r.name, r.file), p);
        EXPECT_EQ(p.result, r.result) << r.name;
        // A refused file must not leave a protocol string behind.
        EXPECT_EQ(p.info.pinfo, nullptr) << r.name;
    }
}

// Headers as ffmpeg writes them (pcm_s24le stereo and 5.1, pcm_f32le
// stereo, all 8000 Hz; the last two use WAVE_FORMAT_EXTENSIBLE), padded back
// to the full file size with silence. ffprobe gives 3.0, 2.0 and 4.0 s.
TEST_F(WaveTest, sample_size_comes_from_the_format_chunk) {
    // The durations are whole only with the true sample size. For the first row 8000 * 2 * 3 is
    // 48000 bytes a second, and 144102 less a 102-byte header gives 3 s; 16-bit samples would give
    // 4.5 s. The expected tags 1 and 3 for the extensible files come from their sub-format.
    struct row {
        const char* fixture;
        uint64_t size;
        uint32_t channels, bits, format_tag;
        double duration;
    } rows[] = {
        {"s24_stereo.wav.head", 144102, 2, 24, 1, 3},
        {"s24_6ch.wav.head", 288102, 6, 24, 1, 2},
        {"f32_stereo.wav.head", 256114, 2, 32, 3, 4},
    };
    for (const row& r : rows) {
        std::ifstream in(std::string(DLNA_SOURCE_DIR) + "/tests/media/fixtures/" + r.fixture,
                         std::ios::binary);
        bytes head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A fixture that cannot be opened reads as empty, so it is caught here and not as a probe
        // failure.
        ASSERT_FALSE(head.empty()) << r.fixture;
        probed_info p;
        probe(write_sized("sound.wav", head, r.size), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.fixture;
        EXPECT_EQ(p.info.sample_rate, 8000u) << r.fixture;
        EXPECT_EQ(p.info.channels, r.channels) << r.fixture;
        EXPECT_EQ(p.info.bits_per_sample, r.bits) << r.fixture;
        EXPECT_EQ(p.info.format_tag, r.format_tag) << r.fixture;
        EXPECT_EQ(p.info.duration, r.duration) << r.fixture;
        EXPECT_EQ(p.info.dur_seconds, r.duration) << r.fixture;
    }
}

// An extensible chunk too short for its sub-format keeps the tag it names.
TEST_F(WaveTest, short_extensible_chunk_keeps_its_tag) {
    bytes fmt = fmt_chunk(2, 8000, 18);
    // Bytes 8 and 9 are the format tag, first in the body after the id and size; low byte first,
    // they make 0xFFFE.
    fmt[8] = 0xFE;
    fmt[9] = 0xFF;
    probed_info p;
    probe(write("short.wav", riff({fmt, data_chunk(32000)})), p);
    ASSERT_EQ(p.result, MEDIA_OK);
    EXPECT_EQ(p.info.format_tag, 0xFFFEu);
    EXPECT_EQ(p.info.duration, 1.0);
}

class LpcmTest : public media_test {};

// The file holds 1152000 bytes. At 48000 Hz stereo, 24 bits give 288000 bytes a second and 4 s;
// with no readable size, 16 bits are assumed for the 6 s but 0 is reported. The last row falls
// back to 44100 Hz mono, 88200 bytes a second, and 13.06 is cut to 13.
TEST_F(LpcmTest, side_file_may_name_the_sample_size) {
    struct row {
        const char* side;
        uint32_t bits;
        double duration;
    } rows[] = {
        {"Sampling Rate:48000;Channel:2;Bits Per Sample:24;", 24, 4},
        {"Bits Per Sample:32;Sampling Rate:48000;Channel:2;", 32, 3},
        {"Sampling Rate:48000;Channel:2;", 0, 6},
        {"Sampling Rate:48000;Channel:2;Bits Per Sample:x;", 0, 6},
        // Without a usable rate the whole side file is set aside.
        {"Bits Per Sample:24;Channel:2;", 0, 13},
    };
    for (const row& r : rows) {
        write("song.info", std::string(r.side));
        probed_info p;
        probe(write_sized("song.pcm", {}, 48000ull * 2 * 2 * 6), p);
        ASSERT_EQ(p.result, MEDIA_OK) << r.side;
        EXPECT_EQ(p.info.bits_per_sample, r.bits) << r.side;
        EXPECT_EQ(p.info.duration, r.duration) << r.side;
    }
}

// Fields may come in either order, but each needs its closing semicolon, and one unusable field
// discards both values in favour of 44100 Hz mono. At 22050 Hz the protocol string names 48000
// while the record keeps the real rate.
TEST_F(LpcmTest, side_file_decides_rate_and_channels) {
    struct row {
        const char* side;  // null: no side file
        const char* format;
        uint32_t rate, channels;
    } rows[] = {
        {"Sampling Rate:48000;Channel:2;", "audio/L16;rate=48000;channels=2", 48000, 2},
        {"Channel:2;Sampling Rate:44100;", "audio/L16;rate=44100;channels=2", 44100, 2},
        {"Channel:2;", "audio/L16;rate=44100;channels=1", 44100, 1},
        {"Sampling Rate:48000;Channel:2", "audio/L16;rate=44100;channels=1", 44100, 1},
        {"Sampling Rate:22050;Channel:1;", "audio/L16;rate=48000;channels=1", 22050, 1},
        {"Sampling Rate:x;Channel:2;", "audio/L16;rate=44100;channels=1", 44100, 1},
        {nullptr, "audio/L16;rate=44100;channels=1", 44100, 1},
    };
    for (const row& r : rows) {
        // The rows share one directory, so the side file of the row before must go or the null row
        // would still find it.
        std::filesystem::remove(dir_ + "/song.info");
        if (r.side) write("song.info", std::string(r.side));
        probed_info p;
        probe(write_sized("song.pcm", {}, 176400), p);
        ASSERT_EQ(p.result, MEDIA_OK) << (r.side ? r.side : "none");
        EXPECT_EQ(std::string(p.info.pinfo),
                  std::string("http-get:*:") + r.format + ":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
        EXPECT_EQ(p.info.sample_rate, r.rate);
        EXPECT_EQ(p.info.channels, r.channels);
        // The division is in integers, so fractions are dropped: for 48000 Hz stereo, 176400 /
        // 48000 is 3, and 3 / 4 is 0.
        EXPECT_EQ(p.info.duration, static_cast<double>(176400 / r.rate / (2 * r.channels)));
        EXPECT_EQ(p.info.class_flags, MEDIA_CLASS_AUDIO);
    }
}

// A zero is a readable value, so unlike "x" it does not bring back the defaults; the file is
// refused.
TEST_F(LpcmTest, zero_rate_or_channels_is_refused) {
    for (const char* side : {"Sampling Rate:0;Channel:2;", "Sampling Rate:48000;Channel:0;"}) {
        write("zero.info", std::string(side));
        probed_info p;
        probe(write("zero.lpcm", "pcm"), p);
        EXPECT_EQ(p.result, MEDIA_ERR_GENERAL) << side;
        EXPECT_EQ(p.info.pinfo, nullptr);
        EXPECT_EQ(p.info.class_flags, 0u);
    }
}

// A side file that is no regular file (a pipe without a writer) must not block
// the scan; the values fall back as for a missing side file.
TEST_F(LpcmTest, side_file_that_is_a_pipe_is_not_opened) {
    std::string fifo = dir_ + "/piped.info";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string pcm = write("piped.pcm", "pcm");
    media_info info{};
    info.path = pcm.data();
    // Opening a pipe for reading waits for a writer, so the call runs on its own thread where a
    // hang can be timed.
    auto result = std::async(std::launch::async, [&] { return lpcm_read_config_file(&info); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked open so that the test ends.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Closing the writing end gives the reader an end of file, so get() below can return. The
        // open fails if no reader is waiting, hence the check.
        if (fd >= 0) close(fd);
        ADD_FAILURE() << "the side file open blocked";
    }
    EXPECT_EQ(result.get(), 2);
    info.path = nullptr;
}

// The codes tell apart a path without a dot (1), no side file to read (2) and a side file lacking
// a needed value (3). Neither none.pcm nor half.pcm exists: the function needs only the path to
// find the side file.
TEST_F(LpcmTest, config_results) {
    media_info info{};
    char no_dot[] = "/nodot";
    info.path = no_dot;
    EXPECT_EQ(lpcm_read_config_file(&info), 1);
    std::string missing = dir_ + "/none.pcm";
    info.path = missing.data();
    EXPECT_EQ(lpcm_read_config_file(&info), 2);
    write("half.info", std::string("Sampling Rate:48000;"));
    std::string half = dir_ + "/half.pcm";
    info.path = half.data();
    EXPECT_EQ(lpcm_read_config_file(&info), 3);
    info.path = nullptr;
}

}  // namespace
