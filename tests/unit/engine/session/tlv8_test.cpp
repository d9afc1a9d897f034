/*
 * Checks the TLV8 codec and the lookups built on it. Encoding writes items in ascending type order
 * and splits values longer than 255 bytes into consecutive fragments of one type. Decoding joins
 * directly following fragments back together and reports where a cut-short input ends. The lookups
 * pick the error item and the first item of a type out of decoded items.
 */
#include "engine/session/tlv8.hpp"
#include "engine/session/tlv8_testing.hpp"

#include <gtest/gtest.h>

#include "tests/vectors/vector_file.hpp"

namespace kestrune::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VectorFile;

// Bytes 0, 1, 2 and so on, wrapping at 256, so a value spread across fragments shows whether the
// pieces came back in order.
Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(Tlv8Encode, WritesTypesInAscendingOrderAndFragmentsLongValues) {
  struct Case {
    const char* name;
    std::map<std::uint8_t, Bytes> items;
    std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // (type, length) in order
  };
  // A 256-byte value needs a second header: 2 + 255 + 2 + 1 = 260 encoded bytes. 384 bytes give
  // 255 then 129. Types 19, 0 and 6 come out as 0, 6, 19 because the map orders them.
  const Case cases[] = {
      {"empty value", {{5, {}}}, {{5, 0}}},
      {"255 bytes are one fragment", {{3, counting(255)}}, {{3, 255}}},
      {"256 bytes are 255 and 1", {{3, counting(256)}}, {{3, 255}, {3, 1}}},
      {"384 bytes are 255 and 129", {{3, counting(384)}}, {{3, 255}, {3, 129}}},
      {"types sorted", {{19, {1}}, {0, {2}}, {6, {3}}}, {{0, 1}, {6, 1}, {19, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = tlv8_encode(c.items);
    std::size_t at = 0;
    for (const auto& [type, length] : c.fragments) {
      // Both header bytes must exist before they are read.
      ASSERT_LE(at + 2, encoded.size());
      EXPECT_EQ(encoded[at], type);
      EXPECT_EQ(encoded[at + 1], length);
      at += 2 + length;
    }
    // No bytes may follow the last expected fragment.
    EXPECT_EQ(at, encoded.size());
    // Decoding joins the fragments back into the values.
    auto decoded = tlv8_decode(encoded);
    ASSERT_TRUE(decoded);
    // There is one decoded item per map entry, so the fragments of a type came back as one item,
    // in the order the map iterates.
    ASSERT_EQ(decoded->size(), c.items.size());
    auto item = decoded->begin();
    for (const auto& [type, value] : c.items) {
      EXPECT_EQ(item->type, type);
      EXPECT_EQ(item->value, value);
      ++item;
    }
  }
}

// Types 0, 6 and 19 (0x13) are written in that order: 00 01 00, 06 01 01, then 13 04 and the four
// value bytes.
TEST(Tlv8Encode, ThePairSetupM1ItemsGiveTheirKnownBytes) {
  EXPECT_EQ(tlv8_encode({{19, {0x10, 0, 0, 0}}, {6, {0x01}}, {0, {0x00}}}),
            VectorFile::from_hex("000100060101130410000000"));
}

TEST(Tlv8Decode, JoinsOnlyDirectlyFollowingItemsOfOneType) {
  struct Case {
    const char* hex;
    std::vector<Tlv8Item> items;
  };
  // Adjacent fragments of a type join: 060102 060103 gives type 6 with {2,3}. An empty fragment
  // adds nothing (0601020600, 00000000). A type-7 item between two type-6 items keeps them apart.
  const Case cases[] = {
      {"", {}},
      {"0500", {{5, {}}}},
      {"060102060103", {{6, {2, 3}}}},
      {"0601020700060103", {{6, {2}}, {7, {}}, {6, {3}}}},
      {"0601020600", {{6, {2}}}},
      {"00000000", {{0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = tlv8_decode(VectorFile::from_hex(c.hex));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.items);
  }
}

TEST(Tlv8Decode, ReportsWhereTheInputIsCutShort) {
  struct Case {
    const char* hex;
    Tlv8Error::Kind kind;
    std::size_t offset;
    std::size_t expected;
    const char* text;
    const char* debug;
  };
  // The offset is where the missing part would start. In 06010207 the first item ends at byte 3,
  // where 07 has no length byte. In 050003ff the second header ends at byte 4, where 255 value
  // bytes are due.
  const Case cases[] = {
      {"06010207", Tlv8Error::Kind::truncated_header, 3, 0, "truncated TLV8 header at byte 3",
       "TruncatedHeader(3)"},
      {"06", Tlv8Error::Kind::truncated_header, 0, 0, "truncated TLV8 header at byte 0",
       "TruncatedHeader(0)"},
      {"06050102", Tlv8Error::Kind::truncated_value, 2, 5,
       "truncated TLV8 value at byte 2: expected 5 bytes",
       "TruncatedValue { offset: 2, expected: 5 }"},
      {"0500"
       "03ff",
       Tlv8Error::Kind::truncated_value, 4, 255,
       "truncated TLV8 value at byte 4: expected 255 bytes",
       "TruncatedValue { offset: 4, expected: 255 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = tlv8_decode(VectorFile::from_hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().offset(), c.offset);
    EXPECT_EQ(decoded.error().expected(), c.expected);
    EXPECT_EQ(decoded.error().text(), c.text);
    EXPECT_EQ(debug_text(decoded.error()), c.debug);
    EXPECT_EQ(decoded.error().to_error().describe(), c.text);
  }
}

TEST(Tlv8Lookups, FindTheErrorItemAndTheFirstItemOfAType) {
  struct Case {
    const char* hex;
    const char* error;  // nullptr: no error item
  };
  // The code is the first byte of the type-7 value: an empty value gives 0, and 070206ff gives 6.
  // Of two separated type-7 items, the first counts.
  const Case cases[] = {
      {"060102", nullptr},
      {"060102070102", "HomePod pairing error code 2"},
      {"0700", "HomePod pairing error code 0"},
      {"070206ff", "HomePod pairing error code 6"},
      {"0701030601020701ff", "HomePod pairing error code 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto items = tlv8_decode(VectorFile::from_hex(c.hex));
    ASSERT_TRUE(items);
    auto checked = check_pairing_error_item(*items);
    EXPECT_EQ(checked.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(checked.error().describe(), c.error);
    }
  }

  // Type 6 appears twice, apart, so the first value {2} is returned. Type 2 is absent, and the
  // error uses the given label.
  auto items = tlv8_decode(VectorFile::from_hex("0601020700060104"));
  ASSERT_TRUE(items);
  auto state = require_tlv_item(*items, 6, "State");
  ASSERT_TRUE(state);
  EXPECT_EQ(Bytes(state->begin(), state->end()), Bytes{2});
  auto salt = require_tlv_item(*items, 2, "Salt");
  ASSERT_FALSE(salt);
  EXPECT_EQ(salt.error().describe(), "pairing response missing Salt");
}

}  // namespace
}  // namespace kestrune::engine
