// The version of a release of the program: major, minor, patch and release candidate.
//
// Memory image and stored form: four little-endian u16 in the order major, minor, patch, rc, with no padding, which
// is the same 8 bytes as the packed u64 `full()` (major in bits 0-15, minor 16-31, patch 32-47, rc 48-63). Storage
// files and messages carry that u64; 1.1.3 is 12884967425.
//
// rc 0 is a release; rc n >= 1 is the n-th release candidate of that version and orders before the release.
#pragma once

#include <cstdint>
#include <string>

struct App_Version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    uint16_t rc = 0;

    // The four fields packed as one little-endian u64.
    constexpr uint64_t full() const {
        return static_cast<uint64_t>(major) | static_cast<uint64_t>(minor) << 16 | static_cast<uint64_t>(patch) << 32 |
               static_cast<uint64_t>(rc) << 48;
    }
    static constexpr App_Version from_full(uint64_t full) {
        App_Version v;
        v.major = static_cast<uint16_t>(full);
        v.minor = static_cast<uint16_t>(full >> 16);
        v.patch = static_cast<uint16_t>(full >> 32);
        v.rc = static_cast<uint16_t>(full >> 48);
        return v;
    }

    friend constexpr bool operator==(const App_Version &a, const App_Version &b) { return a.full() == b.full(); }
    // Strict ordering: major, minor, patch, then the release key, where a release (rc 0) follows every candidate.
    friend constexpr bool operator<(const App_Version &a, const App_Version &b) { return app_version_orders_before(a, b); }
    friend constexpr bool operator>(const App_Version &a, const App_Version &b) { return app_version_orders_before(b, a); }
    friend constexpr bool operator>=(const App_Version &a, const App_Version &b) {
        return a.full() == b.full() || app_version_orders_before(b, a);
    }
    // No <= on purpose: nothing orders versions that way, and leaving it out keeps the interface to what is used.

private:
    // The release key: rc - 1 modulo 65,536, so rc 0 becomes the largest.
    static constexpr uint16_t release_key(uint16_t rc) { return static_cast<uint16_t>(rc - 1u); }
    static constexpr bool app_version_orders_before(const App_Version &a, const App_Version &b) {
        if (a.major != b.major) return a.major < b.major;
        if (a.minor != b.minor) return a.minor < b.minor;
        if (a.patch != b.patch) return a.patch < b.patch;
        return release_key(a.rc) < release_key(b.rc);
    }
};
static_assert(sizeof(App_Version) == 8 && alignof(App_Version) == 2);

// "major.minor.patch" for a release, "major.minor.patch.rc-N" for a release candidate.
std::string app_version_tprint(App_Version version);
