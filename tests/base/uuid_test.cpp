/*
 * Checks the MD5 digest against known results and the time-based identifiers built from a time
 * stamp, a clock sequence and a node. The digest runs init, any number of updates, then final, and
 * must not depend on how the input is cut up. Identifiers are generated, written as 36 characters
 * of text and read back, with the bits that the version and variant replace masked out of the
 * comparison. Text that does not parse must leave the record given for the result unchanged.
 */
#include "dlna/base/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Two lower-case digits for each byte; the third char of the scratch array is for the terminator.
std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

// Feeds the text in steps of piece bytes, the last one cut to what is left. An empty text makes no
// update call at all, and piece must not be 0 or the loop would not advance.
std::string md5(const std::string& text, size_t piece) {
    dlna_MD5_CTX ctx;
    dlna_MD5Init(&ctx);
    for (size_t at = 0; at < text.size(); at += piece)
        dlna_MD5Update(&ctx, text.data() + at, static_cast<uint32_t>(std::min(piece, text.size() - at)));
    uint8_t digest[16];
    dlna_MD5Final(digest, &ctx);
    return hex(digest, 16);
}

TEST(Md5, Rfc1321TestSuite) {
    struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the padding boundary: 55, 56 and 64 bytes.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // The digest does not depend on how the input is split.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20}) {
            if (piece == 1 && c.text.size() > 1000) continue;
            EXPECT_EQ(md5(c.text, piece), c.digest) << "pieces of " << piece;
        }
    }
}

std::string text_of(const uuid& u) {
    char text[UUID_TEXT_LEN + 1];
    // Filled with a non-zero byte so that a missing terminator shows up as a wrong text.
    std::memset(text, 'Z', sizeof text);
    EXPECT_EQ(uuid_unpack(&u, text), UUID_TEXT_LEN);
    return text;
}

TEST(Uuid, TextFormHasVersionOneAndTheRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        uuid* u = uuid_alloc();
        ASSERT_NE(u, nullptr);
        std::string t = text_of(*u);
        SCOPED_TRACE(t);
        ASSERT_EQ(t.size(), 36u);
        for (size_t k = 0; k < t.size(); ++k) {
            // The hyphens divide the text into groups of 8, 4, 4, 4 and 12 digits.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(t[k], '-');
            } else {
                EXPECT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'a' && t[k] <= 'f'));
            }
        }
        // Digit 14 is the version. Digit 19 starts with the variant bits 10, which leaves 8, 9, a
        // or b.
        EXPECT_EQ(t[14], '1');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
        EXPECT_GE(u->node[0], 0x80);
        // Characters 24 and 25 are the first node byte, so its top bit must be set in the text as
        // well.
        EXPECT_GE(std::stoi(t.substr(24, 2), nullptr, 16), 0x80);
        seen.insert(t);
        uuid_free(u);
    }
    // Many were made within one microsecond or one second; all differ.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, FieldsComeFromTheStampAndClockSequence) {
    uuid u{};
    uuid_generate(nullptr, &u);
    EXPECT_EQ(u.time_low, u.time_lo);
    // The upper half of the stamp is split: 0x0abc00ef gives time_mid 0x00ef and, with version 1
    // in front, 0x1abc. Its top four bits are dropped.
    EXPECT_EQ(u.time_mid, u.time_hi & 0xFFFF);
    EXPECT_EQ(u.time_hi_and_version, 0x1000 | ((u.time_hi >> 16) & 0x0FFF));
    EXPECT_EQ(u.clock_seq_low, u.clock_seq & 0xFF);
    // Only 14 bits of the clock sequence are kept: 0x1f07 gives the low byte 0x07 and the high
    // byte 0x80 | 0x1f = 0x9f.
    EXPECT_EQ(u.clock_seq_hi_and_reserved, 0x80 | ((u.clock_seq >> 8) & 0x3F));
    EXPECT_EQ(u.sequence, 0u);

    // Small values in several fields show that each is padded with zeros to its full width.
    uuid fixed{};
    fixed.time_low = 0x0123abcd;
    fixed.time_mid = 0x00ef;
    fixed.time_hi_and_version = 0x1abc;
    fixed.clock_seq_hi_and_reserved = 0x9f;
    fixed.clock_seq_low = 0x07;
    const uint8_t node[6] = {0x80, 0x01, 0x02, 0xfe, 0x00, 0xff};
    std::memcpy(fixed.node, node, 6);
    EXPECT_EQ(text_of(fixed), "0123abcd-00ef-1abc-9f07-800102fe00ff");
}

TEST(Uuid, PreviousRecordKeepsItsNode) {
    uuid first{};
    uuid_generate(nullptr, &first);
    uuid next{};
    // Given a previous record, the new one takes over its node and stores its stamp in last_time,
    // the high half first.
    uuid_generate(&first, &next);
    EXPECT_EQ(std::memcmp(next.node, first.node, 6), 0);
    EXPECT_EQ(std::memcmp(next.last_time, &first.time_hi, 4), 0);
    EXPECT_EQ(std::memcmp(next.last_time + 4, &first.time_lo, 4), 0);
}

TEST(Uuid, TextReadsBack) {
    uuid u{};
    uuid_generate(nullptr, &u);
    std::string t = text_of(u);
    uuid back{};
    ASSERT_EQ(uuid_generate_by_string(t.c_str(), &back), 0);
    EXPECT_EQ(text_of(back), t);
    // The version took the place of the top four bits, so only the lower 28 can be recovered; the
    // clock sequence likewise returns with 14 bits.
    EXPECT_EQ(back.time_hi & 0x0FFFFFFF, u.time_hi & 0x0FFFFFFF);
    EXPECT_EQ(back.time_lo, u.time_lo);
    EXPECT_EQ(back.clock_seq, u.clock_seq & 0x3FFF);

    // Upper-case digits are accepted, but writing the record gives lower case.
    ASSERT_EQ(uuid_generate_by_string("0123ABCD-00EF-1ABC-9F07-800102FE00FF", &back), 0);
    EXPECT_EQ(text_of(back), "0123abcd-00ef-1abc-9f07-800102fe00ff");

    const char* bad[] = {
        "",
        "0123abcd-00ef-1abc-9f07-800102fe00f",    // short
        "0123abcd-00ef-1abc-9f07-800102fe00ff0",  // long
        "0123abcd_00ef-1abc-9f07-800102fe00ff",   // hyphen missing
        "0123abcd-00ef-1abc-9f07-800102fe00fg",   // not hex
        "0123abc-d00ef-1abc-9f07-800102fe00ff",   // hyphen misplaced
    };
    for (const char* t2 : bad) {
        SCOPED_TRACE(t2);
        // Starts as a copy of a filled record, so a field written before the error was found would
        // show.
        uuid keep = back;
        EXPECT_EQ(uuid_generate_by_string(t2, &keep), -1);
        EXPECT_EQ(std::memcmp(&keep, &back, sizeof keep), 0);
    }
}

TEST(UuidDeathTest, NullRecordIsAViolation) {
    char text[37];
    EXPECT_DEATH(uuid_unpack(nullptr, text), "Stop at dlna/base/uuid api=uuid_unpack");
    EXPECT_DEATH(uuid_generate(nullptr, nullptr), "Stop at dlna/base/uuid api=uuid_generate");
}

}  // namespace
