/*
 * Checks the big- and little-endian readers and writers for 16-, 32- and 64-bit values at an
 * offset of one. Reads are compared against values worked out by hand from a fixed byte table.
 * Writes go into a buffer filled with a marker byte, so any byte written outside the value's width
 * would show up.
 */
#include "support/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestrune::support {
namespace {

// Eight distinct bytes after one of padding, so every read and write is at an offset.
constexpr std::array<std::uint8_t, 9> kBytes = {0xEE, 0x01, 0x23, 0x45, 0x67,
                                                0x89, 0xAB, 0xCD, 0xEF};

// Each little-endian result is the big-endian one with its bytes reversed; for example, bytes 01
// 23 read as 0x0123 big-endian and 0x2301 little-endian.
TEST(ByteOrder, ReadsEachWidthInEitherOrder) {
  EXPECT_EQ(get_be16(kBytes, 1), 0x0123u);
  EXPECT_EQ(get_le16(kBytes, 1), 0x2301u);
  EXPECT_EQ(get_be32(kBytes, 1), 0x01234567u);
  EXPECT_EQ(get_le32(kBytes, 1), 0x67452301u);
  EXPECT_EQ(get_be64(kBytes, 1), 0x0123456789ABCDEFull);
  EXPECT_EQ(get_le64(kBytes, 1), 0xEFCDAB8967452301ull);
}

TEST(ByteOrder, WritesOnlyItsOwnBytesAndReadsBackTheSameValue) {
  std::array<std::uint8_t, 10> out{};
  // The 0x55 fill before each write marks untouched bytes: indices 0 and 9 must still hold 0x55,
  // so the write covered exactly its width from the offset.
  out.fill(0x55);
  put_be64(out, 1, 0x0123456789ABCDEFull);
  EXPECT_EQ(out, (std::array<std::uint8_t, 10>{0x55, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                               0x55}));
  out.fill(0x55);
  put_le64(out, 1, 0x0123456789ABCDEFull);
  EXPECT_EQ(out, (std::array<std::uint8_t, 10>{0x55, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                                               0x55}));
  out.fill(0x55);
  // Three writes sit back to back at indices 1–2, 3–4 and 5–8, so an overrun of one byte would
  // overwrite the next value; 0xBEEF lands as EF BE little-endian and BE EF big-endian.
  put_le16(out, 1, 0xBEEF);
  put_be16(out, 3, 0xBEEF);
  put_be32(out, 5, 0xFFFF0001u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 10>{0x55, 0xEF, 0xBE, 0xBE, 0xEF, 0xFF, 0xFF, 0x00, 0x01,
                                               0x55}));
  // Reading back with the same order and offset returns the value that was written.
  EXPECT_EQ(get_le16(out, 1), 0xBEEFu);
  EXPECT_EQ(get_be32(out, 5), 0xFFFF0001u);
}

}  // namespace
}  // namespace kestrune::support
