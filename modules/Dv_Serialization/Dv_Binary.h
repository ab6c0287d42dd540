// The packed binary form of every described type, and deep copy, release and encoded size.
//
// Format (little-endian, no header, no tags, no padding between items; the reader must know the type):
//   integer, float, bool, enumeration   its width (bool 1 byte 0/1; an enumeration the width of its base)
//   S128, U128, Timestamp128            16 bytes, low u64 then high word; App_Version its 8-byte `full`
//   string                              s64 byte count, then the bytes
//   array (std::vector)                 s64 element count, then the elements: one block of count x size bytes when
//                                       the element type is bulk-copyable, else each element's encoding
//   fixed array (std::array)            its N elements' images, no count
//   self-contained record               its memory image, padding bytes written as zeros; size 0 writes nothing
//   other record                        its stored members in declaration order
//   union member                        the variant its tag selects; nothing when the tag names no enumerator
//
// Decoding checks every length against the bytes left (n <= size - offset, which cannot overflow) and every count
// before anything is allocated; a failure returns false with `offset` after the last value read whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"

namespace dv {

// ---------------------------------------------------------------------------------------------------------------
// Images of self-contained records: where their padding and their bools lie (found once per type).

struct Byte_Range {
    uint32_t begin;
    uint32_t end;
};

struct Image_Layout {
    std::vector<Byte_Range> padding;     // ranges no member covers
    std::vector<uint32_t> bool_offsets;  // every bool inside the image
};

template <class T>
void mark_image(const T &value, const unsigned char *base, std::vector<uint8_t> &covered,
                std::vector<uint32_t> &bools) {
    const size_t at = static_cast<size_t>(reinterpret_cast<const unsigned char *>(&value) - base);
    if constexpr (Record<T>) {
        for_each_member<T>([&]<class M>() { mark_image(M::get(value), base, covered, bools); });
    } else if constexpr (Fixed_Array<T>) {
        for (const auto &element : value) mark_image(element, base, covered, bools);
    } else {
        if constexpr (std::is_same_v<T, bool>) bools.push_back(static_cast<uint32_t>(at));
        std::fill_n(covered.begin() + static_cast<ptrdiff_t>(at), sizeof(T), uint8_t{1});
    }
}

template <class T>
const Image_Layout &image_layout() {
    static const Image_Layout layout = [] {
        Image_Layout result;
        const T probe{};
        std::vector<uint8_t> covered(sizeof(T), 0);
        mark_image(probe, reinterpret_cast<const unsigned char *>(&probe), covered, result.bool_offsets);
        for (uint32_t i = 0; i < sizeof(T);) {
            if (covered[i]) {
                ++i;
                continue;
            }
            uint32_t end = i;
            while (end < sizeof(T) && !covered[end]) ++end;
            result.padding.push_back({i, end});
            i = end;
        }
        return result;
    }();
    return layout;
}

template <class T>
constexpr bool image_may_have_padding() {
    return !std::has_unique_object_representations_v<T>;
}

// Copies `count` images to `out`, with every padding byte zero.
template <class T>
void copy_images_out(unsigned char *out, const T *values, size_t count) {
    if (count == 0) return;
    std::memcpy(out, values, count * sizeof(T));
    if constexpr (image_may_have_padding<T>()) {
        const Image_Layout &layout = image_layout<T>();
        if (layout.padding.empty()) return;
        for (size_t i = 0; i < count; ++i) {
            unsigned char *image = out + i * sizeof(T);
            for (const Byte_Range &r : layout.padding) std::memset(image + r.begin, 0, r.end - r.begin);
        }
    }
}

template <class T>
constexpr bool image_has_bool() {
    if constexpr (std::is_same_v<T, bool>) return true;
    else if constexpr (Record<T>) {
        bool any = false;
        for_each_member<T>([&]<class M>() { any = any || image_has_bool<typename M::Type>(); });
        return any;
    } else if constexpr (Fixed_Array<T>) return image_has_bool<typename Is_Std_Array<T>::Element>();
    else return false;
}

// Copies `count` images in. A bool holding a byte other than 0 or 1 has no valid value in C++, so such bytes are
// read as true, as a bool read on its own is.
template <class T>
void copy_images_in(T *values, const unsigned char *in, size_t count) {
    if (count == 0) return;
    std::memcpy(static_cast<void *>(values), in, count * sizeof(T));
    if constexpr (image_has_bool<T>()) {
        const Image_Layout &layout = image_layout<T>();
        unsigned char *bytes = reinterpret_cast<unsigned char *>(values);
        for (size_t i = 0; i < count; ++i)
            for (uint32_t at : layout.bool_offsets) {
                unsigned char &b = bytes[i * sizeof(T) + at];
                b = b != 0;
            }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Writers: the pool form grows a byte vector and cannot fail; the bounded form fails at the first item that does
// not fit. Both hand out the next n bytes through take().

struct Pool_Writer {
    std::vector<uint8_t> &pool;
    unsigned char *take(size_t n) {
        const size_t at = pool.size();
        pool.resize(at + n);
        return pool.data() + at;
    }
};

struct Bounded_Writer {
    std::span<uint8_t> buffer;
    int64_t &offset;
    unsigned char *take(size_t n) {
        const int64_t size = static_cast<int64_t>(buffer.size());
        if (offset < 0 || offset > size || n > static_cast<uint64_t>(size - offset)) return nullptr;
        unsigned char *at = buffer.data() + offset;
        offset += static_cast<int64_t>(n);
        return at;
    }
};

template <class W>
bool put_bytes(W &w, const void *data, size_t n) {
    unsigned char *out = w.take(n);
    if (!out) return false;
    if (n) std::memcpy(out, data, n);
    return true;
}

template <class W, class T>
bool encode(W &w, const T &t);

template <class W, class T>
bool encode_members(W &w, const T &t) {
    return all_stored_values<T>(t, [&]<class, bool>(const auto &value) { return encode(w, value); });
}

template <class W, class T>
bool encode(W &w, const T &t) {
    static_assert(can_serialize_type<T>(), "a type that cannot be serialized");
    static_assert(!Union_Body<T>, "a union is stored only as a member of the record holding its tag");
    if constexpr (Scalar<T> || Wide<T>) {
        return put_bytes(w, &t, sizeof(T));
    } else if constexpr (String<T>) {
        const int64_t count = static_cast<int64_t>(t.size());
        unsigned char *out = w.take(8 + t.size());
        if (!out) return false;
        std::memcpy(out, &count, 8);
        if (count) std::memcpy(out + 8, t.data(), t.size());
        return true;
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        const int64_t count = static_cast<int64_t>(t.size());
        if (!put_bytes(w, &count, 8)) return false;
        if (count == 0) return true;
        if constexpr (can_bulk_copy<E>()) {
            unsigned char *out = w.take(t.size() * sizeof(E));
            if (!out) return false;
            copy_images_out(out, t.data(), t.size());
            return true;
        } else {
            for (const E &element : t)
                if (!encode(w, element)) return false;
            return true;
        }
    } else if constexpr (Fixed_Array<T>) {
        static_assert(can_bulk_copy<typename Is_Std_Array<T>::Element>(),
                      "Fixed arrays can only be used with bulk copying (element: %)");
        unsigned char *out = w.take(sizeof(T));
        if (!out) return false;
        copy_images_out(out, t.data(), t.size());
        return true;
    } else if constexpr (is_struct_self_contained<T>()) {
        if constexpr (std::is_empty_v<T>) {
            return true;
        } else {
            unsigned char *out = w.take(sizeof(T));
            if (!out) return false;
            copy_images_out(out, &t, 1);
            return true;
        }
    } else {
        return encode_members(w, t);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reader.

struct Reader {
    std::span<const uint8_t> buffer;
    int64_t &offset;

    bool has(uint64_t n) const {
        const int64_t size = static_cast<int64_t>(buffer.size());
        return offset >= 0 && offset <= size && n <= static_cast<uint64_t>(size - offset);
    }
    uint64_t left() const {
        const int64_t size = static_cast<int64_t>(buffer.size());
        return (offset >= 0 && offset <= size) ? static_cast<uint64_t>(size - offset) : 0;
    }
    const unsigned char *take(size_t n) {
        const unsigned char *at = buffer.data() + offset;
        offset += static_cast<int64_t>(n);
        return at;
    }
    bool read_count(int64_t &count) {
        if (!has(8)) return false;
        std::memcpy(&count, take(8), 8);
        return true;
    }
};

template <class T>
bool decode(Reader &r, T &t);

// The fewest bytes any value of T encodes to; bounds a count read from the input before anything is allocated.
template <class T>
constexpr uint64_t min_encoded_size() {
    if constexpr (String<T> || Array<T>) {
        return 8;
    } else if constexpr (Scalar<T> || Wide<T> || Fixed_Array<T>) {
        return sizeof(T);
    } else if constexpr (is_struct_self_contained<T>()) {
        return std::is_empty_v<T> ? 0 : sizeof(T);
    } else {
        uint64_t total = 0;
        for_each_member<T>([&]<class M>() {
            if constexpr (is_stored<T, M>() && !Union_Body<typename M::Type>) total += min_encoded_size<typename M::Type>();
        });
        return total;
    }
}

template <class T>
bool decode_members(Reader &r, T &t) {
    return all_stored_values<T>(t, [&]<class, bool>(auto &value) { return decode(r, value); });
}

template <class T>
bool decode(Reader &r, T &t) {
    static_assert(can_serialize_type<T>(), "a type that cannot be serialized");
    static_assert(!Union_Body<T>, "a union is stored only as a member of the record holding its tag");
    if constexpr (std::is_same_v<T, bool>) {
        if (!r.has(1)) return false;
        t = *r.take(1) != 0;
        return true;
    } else if constexpr (Scalar<T> || Wide<T>) {
        if (!r.has(sizeof(T))) return false;
        std::memcpy(static_cast<void *>(&t), r.take(sizeof(T)), sizeof(T));
        return true;
    } else if constexpr (String<T>) {
        int64_t count = 0;
        if (!r.read_count(count)) return false;
        if (count < 0) return false;
        if (count == 0) {
            t.clear();
            return true;
        }
        if (static_cast<uint64_t>(count) > r.left()) return false;
        t.assign(reinterpret_cast<const char *>(r.take(static_cast<size_t>(count))), static_cast<size_t>(count));
        return true;
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        int64_t count = 0;
        if (!r.read_count(count)) return false;
        if (count <= 0) return true;
        const uint64_t n = static_cast<uint64_t>(count);
        if constexpr (can_bulk_copy<E>() && sizeof(E) > 0) {
            if (n > r.left() / sizeof(E)) return false;
            t.resize(n);
            copy_images_in(t.data(), r.take(n * sizeof(E)), n);
            return true;
        } else {
            if (n > r.left()) return false;  // every element takes at least one byte
            // Elements can be far larger in memory than encoded: a count the bytes left cannot hold even at the
            // smallest encoding is refused before the array is sized, unless sizing it costs little (then the
            // array takes its announced size and fails partway, as for any truncated input).
            constexpr uint64_t element_min = min_encoded_size<E>() > 0 ? min_encoded_size<E>() : 1;
            constexpr uint64_t SMALL_ARRAY_BYTES = 16u << 20;
            if (n > r.left() / element_min && n > SMALL_ARRAY_BYTES / sizeof(E)) return false;
            t.resize(n);
            for (E &element : t)
                if (!decode(r, element)) return false;
            return true;
        }
    } else if constexpr (Fixed_Array<T>) {
        if (!r.has(sizeof(T))) return false;
        copy_images_in(t.data(), r.take(sizeof(T)), t.size());
        return true;
    } else if constexpr (is_struct_self_contained<T>()) {
        if constexpr (std::is_empty_v<T>) {
            return true;
        } else {
            if (!r.has(sizeof(T))) return false;
            copy_images_in(&t, r.take(sizeof(T)), 1);
            return true;
        }
    } else {
        return decode_members(r, t);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Copy, release, size.

template <class T>
T copy_value(const T &a);

template <class T>
void copy_members(T &to, const T &from) {
    for_each_member<T>([&]<class M>() {
        if constexpr (!is_stored<T, M>()) {
            return;
        } else if constexpr (Union_Body<typename M::Type>) {
            // The tag came before the union and has been copied already: it selects the variant in the copy.
            visit_variant<T, M>(to, true, [&]<class V>() {
                V::get(M::get(to)) = copy_value(V::get(M::get(from)));
                return true;
            });
        } else {
            M::get(to) = copy_value(M::get(from));
        }
    });
}

template <class T>
T copy_value(const T &a) {
    if constexpr (Scalar<T> || Wide<T> || String<T> || Fixed_Array<T>) {
        return a;
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        if constexpr (can_bulk_copy<E>()) {
            return T(a.begin(), a.end());
        } else {
            T result(a.size());
            for (size_t i = 0; i < a.size(); ++i) result[i] = copy_value(a[i]);
            return result;
        }
    } else if constexpr (is_struct_self_contained<T>()) {
        return a;
    } else {
        T result{};
        copy_members(result, a);
        return result;
    }
}

template <class T>
void free_value(T &t) {
    if constexpr (String<T>) {
        std::string().swap(t);
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        if constexpr (should_call_dv_free<E>())
            for (E &element : t) free_value(element);
        T().swap(t);
    } else if constexpr (Record<T> && !is_struct_self_contained<T>()) {
        all_stored_values<T>(t, [&]<class, bool>(auto &value) {
            if constexpr (should_call_dv_free<std::remove_cvref_t<decltype(value)>>()) free_value(value);
            return true;
        });
    }
}

template <class T>
int64_t bytes_needed(const T &t) {
    if constexpr (Scalar<T> || Wide<T> || Fixed_Array<T>) {
        return static_cast<int64_t>(sizeof(T));
    } else if constexpr (String<T>) {
        return 8 + static_cast<int64_t>(t.size());
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        if constexpr (can_bulk_copy<E>()) {
            return 8 + static_cast<int64_t>(t.size() * sizeof(E));
        } else {
            int64_t total = 8;
            for (const E &element : t) total += bytes_needed(element);
            return total;
        }
    } else if constexpr (is_struct_self_contained<T>()) {
        return std::is_empty_v<T> ? 0 : static_cast<int64_t>(sizeof(T));
    } else {
        int64_t total = 0;
        all_stored_values<T>(t, [&]<class, bool>(const auto &value) {
            total += bytes_needed(value);
            return true;
        });
        return total;
    }
}

} // namespace dv

// Pool form: appends the encoding of `t` to `pool` (whatever the caller put there first stays). Always true.
template <Dv_Serializable T>
bool write_binary(std::vector<uint8_t> &pool, const T &t) {
    dv::Pool_Writer w{pool};
    return dv::encode(w, t);
}

// Bounded form: writes at `offset` into `buffer`, advancing `offset`. False as soon as an item does not fit; the
// items before it stay written and `offset` stands after them (and after an array's count when its elements failed).
template <Dv_Serializable T>
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const T &t) {
    dv::Bounded_Writer w{buffer, offset};
    return dv::encode(w, t);
}

// Reads one value at `offset` into `t` (a fresh value: declared defaults). An empty buffer reads as true and leaves
// `t` and `offset` alone. False when the input ends before a value or a count cannot be met; what was read whole
// stays in `t`. Bytes after the value are not looked at.
template <Dv_Serializable T>
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, T &t) {
    if (buffer.empty()) return true;
    dv::Reader r{buffer, offset};
    return dv::decode(r, t);
}

// A deep copy of the stored members (members not stored keep the type's defaults).
template <Dv_Serializable T>
T dv_copy(const T &a) {
    return dv::copy_value(a);
}

// Releases what `t` owns (strings and arrays, also in nested records and the selected variant); they become empty.
template <Dv_Serializable T>
void dv_free(T &t) {
    dv::free_value(t);
}

// The exact number of bytes write_binary appends for `t`.
template <Dv_Serializable T>
int64_t dv_bytes_needed(const T &t) {
    return dv::bytes_needed(t);
}
