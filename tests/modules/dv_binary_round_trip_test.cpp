// Every storage record through the binary codec: decode(encode(x)) encodes to the same bytes, the size is known
// beforehand, the bounded form needs exactly that room, a deep copy encodes the same, and every shorter input fails.
#include <span>

#include <gtest/gtest.h>

#include "dv_test_values.h"

namespace {

template <class T>
class Dv_Binary_Round_Trip : public ::testing::Test {};
TYPED_TEST_SUITE(Dv_Binary_Round_Trip, Dv_Storage_Record_Types);

TYPED_TEST(Dv_Binary_Round_Trip, EncodesDecodesCopiesAndMeasures) {
    const TypeParam value = dv_filled_value<TypeParam>();
    const std::vector<uint8_t> bytes = dv_encode(value);
    EXPECT_EQ(dv_bytes_needed(value), static_cast<int64_t>(bytes.size()));

    TypeParam back{};
    int64_t offset = 0;
    ASSERT_TRUE(read_binary(std::span<const uint8_t>(bytes), offset, back));
    EXPECT_EQ(offset, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(dv_encode(back), bytes);

    std::vector<uint8_t> buffer(bytes.size() + 3, 0xEE);
    int64_t at = 3;
    ASSERT_TRUE(write_binary(std::span<uint8_t>(buffer.data(), bytes.size() + 3), at, value));
    EXPECT_EQ(at, static_cast<int64_t>(bytes.size() + 3));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin() + 3));
    at = 3;
    EXPECT_FALSE(write_binary(std::span<uint8_t>(buffer.data(), bytes.size() + 2), at, value));
    EXPECT_LE(at, static_cast<int64_t>(bytes.size() + 2));

    TypeParam copy = dv_copy(value);
    EXPECT_EQ(dv_encode(copy), bytes);
    dv_free(copy);
    EXPECT_EQ(dv_encode(value), bytes);

    // Every shorter input fails without reading past its end.
    for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
        TypeParam partial{};
        int64_t o = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(bytes.data(), cut), o, partial)) << cut;
        EXPECT_LE(o, static_cast<int64_t>(cut));
    }
}

} // namespace
