/*
 * Walks values whose type is known only at run time, turning a description and an untyped address
 * into member, element and enumeration reads. The two walks at the end branch on the kind and call
 * themselves for whatever lies inside: enums_are_named only reads and stops at the first unnamed
 * value, while release_owned changes the value in place. Both ask a cheap question about a type
 * first, so that arrays of plain scalars are not visited element by element. No state is kept
 * between calls.
 */
#include "Dv_Serialization/Dv_Type_Info.h"

#include <cstring>

namespace dv {

bool Member_Info::has_note(std::string_view note) const {
    for (std::string_view n : notes)
        if (n == note) return true;
    return false;
}

size_t Type_Info::element_count(const void *array) const {
    return kind == Type_Kind::FIXED_ARRAY ? fixed_count : count(array);
}

// The index is not checked against the count. The stride is the element's sizeof, so element 3 of
// an array of 8-byte elements lies 24 bytes in.
const void *Type_Info::element_at(const void *array, size_t i) const {
    return static_cast<const unsigned char *>(data(const_cast<void *>(array))) + i * element->size;
}

const Member_Info *find_member(const Type_Info &info, std::string_view name) {
    for (const Member_Info &m : info.members)
        if (m.name == name) return &m;
    return nullptr;
}

Variant_Value selected_variant(const void *record, const Member_Info &union_member) {
    const size_t v = union_member.selected_variant ? union_member.selected_variant(record) : SIZE_MAX;
    if (v == SIZE_MAX) return {};
    // The index counts within the union's own members, so the address takes two steps: record to
    // union body, then body to variant.
    const Member_Info &variant = union_member.type->members[v];
    return {variant.in(union_member.in(record)), variant.type};
}

// memcpy reads the bytes without needing an aligned or matching pointer type. A byte of 0xFF gives
// -1 here and 255 in read_unsigned; a size other than 1, 2 or 4 reads eight bytes.
int64_t read_signed(const void *value, uint32_t size) {
    switch (size) {
    case 1: { int8_t v; std::memcpy(&v, value, 1); return v; }
    case 2: { int16_t v; std::memcpy(&v, value, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, value, 4); return v; }
    default: { int64_t v; std::memcpy(&v, value, 8); return v; }
    }
}

uint64_t read_unsigned(const void *value, uint32_t size) {
    switch (size) {
    case 1: { uint8_t v; std::memcpy(&v, value, 1); return v; }
    case 2: { uint16_t v; std::memcpy(&v, value, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, value, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, value, 8); return v; }
    }
}

int64_t read_enum(const void *value, const Type_Info &info) {
    return info.is_signed ? read_signed(value, info.size) : static_cast<int64_t>(read_unsigned(value, info.size));
}

namespace {

bool enum_is_named(const void *value, const Type_Info &info) {
    const int64_t v = read_enum(value, info);
    // With the names 1, 2 and 4, the value 5 clears to 0 and passes, while 9 leaves 8 and fails.
    // Zero has no bits to name, so it passes.
    if (info.is_flags) {
        uint64_t unnamed = static_cast<uint64_t>(v);
        for (const Enum_Value &e : info.enum_values) unnamed &= ~static_cast<uint64_t>(e.value);
        return unnamed == 0;
    }
    return info.enum_name != nullptr && !info.enum_name(v).empty();
}

// Whether a value of this type can hold an enumeration at all (spares walking byte arrays element by element).
bool may_hold_enum(const Type_Info &info) {
    // Records and unions answer true without a look at their members; descending would never end
    // for a record that holds an array of its own type.
    switch (info.kind) {
    case Type_Kind::ENUM:
    case Type_Kind::RECORD:
    case Type_Kind::UNION: return true;
    case Type_Kind::ARRAY:
    case Type_Kind::FIXED_ARRAY: return may_hold_enum(*info.element);
    default: return false;
    }
}

bool may_own(const Type_Info &info) {
    switch (info.kind) {
    case Type_Kind::STRING:
    case Type_Kind::ARRAY:
    case Type_Kind::RECORD:
    case Type_Kind::UNION: return true;
    case Type_Kind::POINTER: return info.release != nullptr;
    case Type_Kind::FIXED_ARRAY: return may_own(*info.element);
    default: return false;
    }
}

} // namespace

bool enums_are_named(const void *value, const Type_Info &info) {
    switch (info.kind) {
    case Type_Kind::ENUM: return enum_is_named(value, info);
    case Type_Kind::RECORD:
        for (const Member_Info &m : info.members) {
            if (!m.stored || !may_hold_enum(*m.type)) continue;
            const void *member = m.in(value);
            // The tag lives in the record, so the variant has to be chosen here, while the
            // record's address is at hand. A tag that selects nothing leaves nothing to check.
            if (m.type->kind == Type_Kind::UNION) {
                const Variant_Value variant = selected_variant(value, m);
                if (variant.value && !enums_are_named(variant.value, *variant.type)) return false;
            } else if (!enums_are_named(member, *m.type)) {
                return false;
            }
        }
        return true;
    case Type_Kind::ARRAY:
    case Type_Kind::FIXED_ARRAY: {
        if (!may_hold_enum(*info.element)) return true;
        const size_t n = info.element_count(value);
        for (size_t i = 0; i < n; ++i)
            if (!enums_are_named(info.element_at(value, i), *info.element)) return false;
        return true;
    }
    default: return true;
    }
}

void release_owned(void *value, const Type_Info &info) {
    switch (info.kind) {
    case Type_Kind::STRING:
    case Type_Kind::ARRAY:
    case Type_Kind::POINTER:
        // The elements of an array need no walk, since their destructors run when its storage
        // goes. A raw pointer has no release function and keeps its address.
        if (info.release) info.release(value);
        return;
    case Type_Kind::RECORD:
    case Type_Kind::UNION:
        for (const Member_Info &m : info.members)
            if (may_own(*m.type)) release_owned(m.in(value), *m.type);
        return;
    case Type_Kind::FIXED_ARRAY:
        if (!may_own(*info.element)) return;
        for (size_t i = 0; i < info.fixed_count; ++i)
            release_owned(const_cast<void *>(info.element_at(value, i)), *info.element);
        return;
    default: return;
    }
}

} // namespace dv
