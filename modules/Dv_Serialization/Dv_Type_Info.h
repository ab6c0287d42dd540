// A run-time description of every described type: its kind, name, members with their notes, element types and
// enumeration names, built at compile time from the same member lists the codecs walk (Dv_Record.h).
//
// Code that must treat many record types alike at run time (the record printer, the check that every enumeration
// holds a named value, the release of everything a record owns) walks these descriptions, so one function serves
// every record instead of one template instance per record and per operation. Descriptions are constant data: taking
// `dv::type_info<T>()` costs nothing at run time and lives for the whole program.
//
// An enumeration prints and checks by its DV_ENUM / DV_ENUM_ENTRIES names, or, when it has none, by an ADL-visible
// `format_enum_name(E)`. An enumeration whose values are bits declares `constexpr bool dv_enum_is_flags(dv::Tag<E>)`
// returning true beside its DV_ENUM_ENTRIES.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Dv_Serialization/Dv_Record.h"

namespace dv {

enum class Type_Kind : uint8_t {
    OPAQUE,       // none of the kinds below: only the name and size are known
    BOOL,
    INTEGER,
    FLOAT,
    ENUM,
    STRING,       // std::string
    WIDE,         // S128, U128, Timestamp128: the low u64, then the high word
    APP_VERSION,
    RECORD,
    UNION,        // a union body (DV_UNION): its members are the variants
    ARRAY,        // std::vector
    FIXED_ARRAY,  // std::array
    POINTER,      // std::unique_ptr or a raw pointer
};

struct Type_Info;

struct Member_Info {
    std::string_view name;
    std::span<const std::string_view> notes;
    const Type_Info *type = nullptr;
    void *(*address)(void *owner) = nullptr;
    // Union members: the index (in the union's members) of the variant that the owner's tag selects, or SIZE_MAX
    // when the tag names no enumerator or its enumerator has no variant. Null for every other member.
    size_t (*selected_variant)(const void *owner) = nullptr;
    bool stored = false;

    // True when one of the notes is byte for byte `note`.
    bool has_note(std::string_view note) const;
    void *in(void *owner) const { return address(owner); }
    const void *in(const void *owner) const { return address(const_cast<void *>(owner)); }
};

struct Enum_Value {
    int64_t value;
    std::string_view name;
};

struct Type_Info {
    std::string_view name;
    Type_Kind kind = Type_Kind::OPAQUE;
    uint32_t size = 0;         // sizeof
    bool is_signed = false;    // INTEGER, ENUM (its base), WIDE (its high word)
    bool is_flags = false;     // ENUM whose values are bits
    std::span<const Enum_Value> enum_values;              // ENUM with DV_ENUM names, in declaration order
    std::string_view (*enum_name)(int64_t value) = nullptr;  // ENUM: "" for a value without a name
    std::span<const Member_Info> members;                 // RECORD, UNION
    const Type_Info *element = nullptr;                   // ARRAY, FIXED_ARRAY
    size_t fixed_count = 0;                               // FIXED_ARRAY
    size_t (*count)(const void *array) = nullptr;         // ARRAY
    void *(*data)(void *array) = nullptr;                 // ARRAY, FIXED_ARRAY
    const void *(*target)(const void *pointer) = nullptr;  // POINTER: the address it holds
    void (*release)(void *value) = nullptr;               // STRING, ARRAY, owning POINTER: empties the value

    // ARRAY and FIXED_ARRAY: the number of elements and the address of element `i`.
    size_t element_count(const void *array) const;
    const void *element_at(const void *array, size_t i) const;
};

// The member of a record or union named `name`, or null.
const Member_Info *find_member(const Type_Info &info, std::string_view name);

// The variant of union member `union_member` of `record` that the record's tag selects, and its description; both
// null when the tag selects none.
struct Variant_Value {
    const void *value = nullptr;
    const Type_Info *type = nullptr;
};
Variant_Value selected_variant(const void *record, const Member_Info &union_member);

// An integer or enumeration of `size` bytes (1, 2, 4 or 8) at `value`, widened.
int64_t read_signed(const void *value, uint32_t size);
uint64_t read_unsigned(const void *value, uint32_t size);
// An enumeration's value as its name table holds it (sign-extended for a signed base).
int64_t read_enum(const void *value, const Type_Info &info);

// True when every enumeration stored in `value` (stored members, array elements and the union variants their tags
// select, at any depth) holds a value with a name; a bit-set enumeration needs every set bit named.
bool enums_are_named(const void *value, const Type_Info &info);

// Empties every string, array and owning pointer in `value`, stored or not, in every member and every union
// variant; leaves scalars as they are. A second call changes nothing.
void release_owned(void *value, const Type_Info &info);

// ---------------------------------------------------------------------------------------------------------------
// Building the descriptions.

template <class T>
constexpr Type_Info make_type_info();

template <class T>
inline constexpr Type_Info type_info_v = make_type_info<T>();

template <class T>
constexpr const Type_Info &type_info() {
    return type_info_v<T>;
}

template <class T>
struct Is_Unique_Ptr : std::false_type {};
template <class E, class D>
struct Is_Unique_Ptr<std::unique_ptr<E, D>> : std::true_type {};

template <class M>
void *member_address(void *owner) {
    return &(static_cast<typename M::Owner *>(owner)->*M::pointer);
}

template <class T, class M>
size_t selected_variant_index(const void *owner) {
    size_t index = SIZE_MAX;
    visit_variant<T, M>(*static_cast<const T *>(owner), false, [&]<class V>() {
        index = member_index<typename M::Type>(V::name);
        return true;
    });
    return index;
}

template <class T, class M>
constexpr Member_Info member_info() {
    Member_Info m;
    m.name = M::name;
    m.notes = std::span<const std::string_view>(M::notes);
    m.type = &type_info_v<typename M::Type>;
    m.address = &member_address<M>;
    if constexpr (M::note.has_union) m.selected_variant = &selected_variant_index<T, M>;
    m.stored = is_stored<T, M>();
    return m;
}

template <class T>
inline constexpr auto member_infos_v = []<class... M>(Members<M...> *) {
    return std::array<Member_Info, sizeof...(M)>{member_info<T, M>()...};
}(static_cast<Members_Of<T> *>(nullptr));

template <class E>
constexpr auto make_enum_values() {
    constexpr const auto &entries = enum_entries<E>();
    std::array<Enum_Value, std::size(entries)> values{};
    for (size_t i = 0; i < values.size(); ++i) values[i] = {static_cast<int64_t>(entries[i].value), entries[i].name};
    return values;
}

template <class E>
inline constexpr auto enum_values_v = make_enum_values<E>();

template <class E>
std::string_view enum_name_of(int64_t value) {
    // A fixed base: the value is converted to it first, so no value is out of the enumeration's range.
    const E e = static_cast<E>(value);
    if constexpr (Described_Enum<E>) return enum_name(e);
    else return format_enum_name(e);
}

template <class T>
void release_value(void *value) {
    if constexpr (Is_Unique_Ptr<T>::value) static_cast<T *>(value)->reset();
    else T().swap(*static_cast<T *>(value));
}

template <class T>
size_t vector_count(const void *array) {
    return static_cast<const T *>(array)->size();
}

template <class T>
void *container_data(void *array) {
    return static_cast<T *>(array)->data();
}

template <class T>
const void *pointer_target(const void *pointer) {
    if constexpr (Is_Unique_Ptr<T>::value) return static_cast<const T *>(pointer)->get();
    else return *static_cast<const T *>(pointer);
}

template <class T>
constexpr Type_Info make_type_info() {
    Type_Info t;
    t.name = type_name<T>();
    t.size = static_cast<uint32_t>(sizeof(T));
    if constexpr (std::is_same_v<T, bool>) {
        t.kind = Type_Kind::BOOL;
    } else if constexpr (std::is_enum_v<T>) {
        t.kind = Type_Kind::ENUM;
        t.is_signed = std::is_signed_v<std::underlying_type_t<T>>;
        if constexpr (Described_Enum<T>) {
            t.enum_values = std::span<const Enum_Value>(enum_values_v<T>);
            t.enum_name = &enum_name_of<T>;
        } else if constexpr (requires(T e) { format_enum_name(e); }) {
            t.enum_name = &enum_name_of<T>;
        }
        if constexpr (requires { dv_enum_is_flags(Tag<T>{}); }) t.is_flags = dv_enum_is_flags(Tag<T>{});
    } else if constexpr (std::is_integral_v<T>) {
        t.kind = Type_Kind::INTEGER;
        t.is_signed = std::is_signed_v<T>;
    } else if constexpr (std::is_floating_point_v<T>) {
        t.kind = Type_Kind::FLOAT;
    } else if constexpr (String<T>) {
        t.kind = Type_Kind::STRING;
        t.release = &release_value<T>;
    } else if constexpr (std::is_same_v<T, App_Version>) {
        t.kind = Type_Kind::APP_VERSION;
    } else if constexpr (Wide<T>) {
        t.kind = Type_Kind::WIDE;
        t.is_signed = !std::is_same_v<T, U128>;
    } else if constexpr (Array<T>) {
        using E = typename Is_Vector<T>::Element;
        static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage to describe");
        t.kind = Type_Kind::ARRAY;
        t.element = &type_info_v<E>;
        t.count = &vector_count<T>;
        t.data = &container_data<T>;
        t.release = &release_value<T>;
    } else if constexpr (Fixed_Array<T>) {
        t.kind = Type_Kind::FIXED_ARRAY;
        t.element = &type_info_v<typename Is_Std_Array<T>::Element>;
        t.fixed_count = Is_Std_Array<T>::count;
        t.data = &container_data<T>;
    } else if constexpr (Described<T>) {
        t.kind = Description<T>::is_union ? Type_Kind::UNION : Type_Kind::RECORD;
        t.members = std::span<const Member_Info>(member_infos_v<T>);
    } else if constexpr (Is_Unique_Ptr<T>::value) {
        t.kind = Type_Kind::POINTER;
        t.target = &pointer_target<T>;
        t.release = &release_value<T>;
    } else if constexpr (std::is_pointer_v<T>) {
        t.kind = Type_Kind::POINTER;
        t.target = &pointer_target<T>;
    }
    return t;
}

} // namespace dv
