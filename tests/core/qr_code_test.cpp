#include "core/errors.h"
#include "core/qr_code.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A finder pattern: a dark 7x7 ring around a light ring around a dark 3x3 square (ISO/IEC 18004).
bool finder_at(const core::QrMatrix& m, std::size_t top, std::size_t left)
{
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t c = 0; c < 7; ++c) {
            const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
            const bool core_square = r >= 2 && r <= 4 && c >= 2 && c <= 4;
            if (m.at(top + r, left + c) != (ring || core_square)) {
                return false;
            }
        }
    }
    return true;
}

TEST(QrCodeTest, EncodesInTheSmallestVersionWithItsFinderPatterns)
{
    struct Case
    {
        std::string text;
        std::size_t size;
    };
    // At level M version 1 holds 14 bytes, version 2 26, version 6 106: an enrolment URI needs 6.
    const std::string uri =
        "otpauth://totp/Tarnwick:admin?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Tarnwick";
    for (const auto& c : {Case{"HELLO", 21}, Case{std::string(20, 'a'), 25}, Case{uri, 41}}) {
        SCOPED_TRACE(c.text);
        const auto matrix = core::encode_qr(c.text);
        ASSERT_EQ(matrix.size, c.size);
        ASSERT_EQ(matrix.dark.size(), c.size * c.size);
        EXPECT_TRUE(finder_at(matrix, 0, 0));
        EXPECT_TRUE(finder_at(matrix, 0, c.size - 7));
        EXPECT_TRUE(finder_at(matrix, c.size - 7, 0));
    }
    EXPECT_THROW(core::encode_qr(""), core::Error);
    EXPECT_THROW(core::encode_qr(std::string(5000, 'x')), core::Error);
}

TEST(QrCodeTest, HalfBlocksDrawTwoModuleRowsPerLineInsideAQuietZone)
{
    const auto matrix = core::encode_qr("HELLO");
    const std::string drawn = core::render_qr_half_blocks(matrix, 2);
    std::istringstream lines(drawn);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Every character is a blank or a three-byte block.
        std::size_t columns = 0;
        for (std::size_t i = 0; i < line.size(); i += line[i] == ' ' ? 1 : 3) {
            ++columns;
        }
        EXPECT_EQ(columns, 25u) << "line " << count;
    }
    EXPECT_EQ(count, 13u); // 25 rows of modules and quiet zone, two to a line, rounded up
    // The quiet zone's two rows make a blank line; the next line holds the finder pattern's two
    // dark top rows (full blocks) after two blank columns, and its ring's light second row beside
    // the dark first one (an upper half block).
    EXPECT_EQ(drawn.substr(0, 25), std::string(25, ' '));
    EXPECT_EQ(drawn.substr(26, 2), "  ");
    EXPECT_EQ(drawn.substr(28, 3), "\u2588");
    EXPECT_EQ(drawn.substr(31, 3), "\u2580");
}

} // namespace
