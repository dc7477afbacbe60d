/*
 * Checks the core text helpers against fixed expected strings: Base64 and hex round-trips, JSON
 * output under several styles, and UTC timestamp formatting and parsing. Each test compares exact
 * output, so any change to padding, escaping, spacing or key order shows up here.
 */
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsAndKeepsDocumentedLengths)
{
    for (const std::size_t n : {0u, 1u, 2u, 3u, 12u, 16u, 32u, 48u, 64u}) {
        SCOPED_TRACE(n);
        core::Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) {
            // i * 37 + 11 wraps modulo 256, so the data holds varied and high bytes rather than
            // zeros.
            data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        const std::string text = core::b64e(data);
        // Padded Base64 writes 4 characters for each started 3-byte group: n = 16 gives (18 / 3) *
        // 4 = 24.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(core::b64d(text), data);
    }
    EXPECT_EQ(core::b64e(core::as_bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(core::b64e(core::as_bytes("fo")), "Zm8=");
}

TEST(Base64, SkipsForeignCharactersButRejectsWrongFill)
{
    EXPECT_EQ(core::to_text(core::b64d("Zm9v\nYmFy")), "foobar");
    EXPECT_EQ(core::to_text(core::b64d(" Zm8= ")), "fo");
    // These inputs have a missing '=', a dangling single character, too much fill, fill in the
    // middle and too little fill; each one throws, while the spaces and newline above are skipped.
    for (const char* bad : {"Zm8", "Zm9vY", "Z===", "Zm8=Zm8=", "Zg="}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(core::b64d(bad), core::Error);
    }
}

TEST(Hex, RoundTrip)
{
    const core::Bytes data = {0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(core::to_hex(data), "00abff10");
    // Parsing accepts either case of hex digit, while output is lower case.
    EXPECT_EQ(core::from_hex("00ABff10"), data);
    EXPECT_FALSE(core::from_hex("abc").has_value());
    EXPECT_FALSE(core::from_hex("zz").has_value());
}

TEST(JsonText, EscapesLikeTheStoredFormsExpect)
{
    core::Json value = core::Json::object();
    value["b"] = "caf\xc3\xa9 \x7f /\t\"\\";
    value["a"] = "\xf0\x9f\x98\x80";
    value["n"] = 12;
    value["z"] = nullptr;
    value["t"] = true;
    EXPECT_EQ(core::dump_json(value, core::JSON_SPACED),
              R"({"b": "caf\u00e9 \u007f /\t\"\\", "a": "\ud83d\ude00", "n": 12, "z": null, "t": true})");
    EXPECT_EQ(core::dump_json(value, core::JSON_COMPACT_SORTED),
              R"({"a":"\ud83d\ude00","b":"caf\u00e9 \u007f /\t\"\\","n":12,"t":true,"z":null})");
    core::JsonStyle raw = core::JSON_COMPACT;
    raw.ensure_ascii = false;
    // With ensure_ascii off the UTF-8 bytes pass through, but the control byte 0x01 is still
    // escaped.
    EXPECT_EQ(core::dump_json(core::Json("caf\xc3\xa9\x01"), raw), "\"caf\xc3\xa9\\u0001\"");
}

TEST(JsonText, IndentedOutputAndInvalidUtf8)
{
    core::Json value = core::Json::object();
    value["list"] = core::Json::array({1, 2});
    value["empty"] = core::Json::array();
    core::JsonStyle indented;
    indented.indent = 2;
    EXPECT_EQ(core::dump_json(value, indented), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
    // Invalid UTF-8 is replaced with U+FFFD rather than rejected.
    EXPECT_EQ(core::dump_json(core::Json(std::string("a\xff") + "b")), R"("a\ufffdb")");
    EXPECT_THROW(core::parse_json("{oops"), core::Error);
}

TEST(Clock, FormatsAndParsesTheStoredTimestamp)
{
    using namespace std::chrono;
    const auto when = sys_days{2025y / March / 1} + 9h + 15min + 2s + 123456us;
    EXPECT_EQ(core::format_utc(when), "2025-03-01T09:15:02.123456+00:00");
    EXPECT_EQ(core::utc_stamp14(when), "20250301091502");
    EXPECT_EQ(core::parse_utc("2025-03-01T09:15:02.123456+00:00"), when);
    EXPECT_EQ(core::parse_utc("2025-03-01T09:15:02+00:00"), when - 123456us);
    EXPECT_FALSE(core::parse_utc("2025-13-01T09:15:02+00:00").has_value());
    EXPECT_FALSE(core::parse_utc("yesterday").has_value());
}

} // namespace
