// The version record: its packed form, printing and ordering.
#include <gtest/gtest.h>

#include <cstring>

#include "App_Version/App_Version.h"

namespace {

// Leaving out rc gives 0, which stands for the release itself: it prints without a suffix and
// sorts after the candidates of the same number.
App_Version v(uint16_t major, uint16_t minor, uint16_t patch, uint16_t rc = 0) { return {major, minor, patch, rc}; }

TEST(App_Version, PackedFormIsTheMemoryImage) {
    // The fields fill the number from the low bits up, 16 bits apiece: 3 * 2^32 + 1 * 2^16 + 1 =
    // 12884967425.
    EXPECT_EQ(12884967425u, v(1, 1, 3).full());
    EXPECT_EQ(0x0004000300020001u, v(1, 2, 3, 4).full());
    const App_Version version = v(1, 2, 3, 4);
    uint64_t image = 0;
    // The raw bytes match full() only where the low byte comes first in memory, with major at the
    // lowest address.
    std::memcpy(&image, &version, sizeof image);
    EXPECT_EQ(version.full(), image);
    EXPECT_EQ(version, App_Version::from_full(version.full()));
}

TEST(App_Version, Printing) {
    EXPECT_EQ("1.1.3", app_version_tprint(v(1, 1, 3)));
    EXPECT_EQ("1.1.0.rc-1", app_version_tprint(v(1, 1, 0, 1)));
    EXPECT_EQ("0.0.0", app_version_tprint(v(0, 0, 0)));
    EXPECT_EQ("65535.65535.65535.rc-65535", app_version_tprint(v(65535, 65535, 65535, 65535)));
}

// Comparing full() would not give this order: rc sits in the top 16 bits, so 1.1.0.rc-1 would
// exceed 1.1.0.
TEST(App_Version, OrdersReleaseCandidatesBeforeTheRelease) {
    // Each version orders strictly before the next one.
    const App_Version ascending[] = {
        v(0, 13, 7),         // major decides before rc is looked at
        v(1, 0, 0, 1),
        v(1, 0, 0),
        v(1, 1, 0, 1),
        v(1, 1, 0, 2),
        v(1, 1, 0, 65535),
        v(1, 1, 0),
        v(1, 1, 1, 1),
        v(1, 2, 0, 1),
        v(2, 0, 0, 1),
    };
    // Pairing the list with itself checks both directions of a comparison, and equality on the
    // diagonal.
    for (size_t i = 0; i < std::size(ascending); i++) {
        for (size_t j = 0; j < std::size(ascending); j++) {
            const App_Version &a = ascending[i];
            const App_Version &b = ascending[j];
            SCOPED_TRACE(app_version_tprint(a) + " vs " + app_version_tprint(b));
            EXPECT_EQ(i < j, a < b);
            EXPECT_EQ(i > j, a > b);
            EXPECT_EQ(i >= j, a >= b);
            EXPECT_EQ(i == j, a == b);
            EXPECT_EQ(i != j, a != b);
        }
    }
}

} // namespace
