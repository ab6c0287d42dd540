// Member descriptions of stored records, and the compile-time rules every codec is derived from.
//
// A record declares its members once, beside its struct, with DV_RECORD; a union body (a struct whose members are the
// variants of a tagged union) with DV_UNION; an enumeration that selects union variants, or that prints by name,
// with DV_ENUM. Each member is listed with its notes:
//
//     DV_RECORD(Kez_Lock,
//               DV_MEMBER(asset_id, "dv"),
//               DV_MEMBER(owner, "dv"),
//               DV_MEMBER(requests, "dv,csv"));
//
// A note is a dv note when it starts with "dv" (any case); the rest is split at commas into items: "csv" (array
// members: the text forms write CSV lines), "union:<member>" (a union member and the name of its tag member, an
// enumeration declared before it), "exclude" (not stored). Other notes ("csv" on its own, "NoPrint", "Secret") change
// no codec; the record printer reads them (Dv_Type_Info.h keeps every note of every member). Every member of the
// struct must be listed, stored or not: self-containment looks at all of them.
//
// From these lists the predicates below classify every type at compile time; a broken note or record stops the build
// with the texts "Error processing dv note, ..." and "Struct % doesn't have any dv members!".
//
// Kinds: integers, floats, bools and enumerations are scalars; S128, U128, Timestamp128 and App_Version are "wide"
// values stored as their memory image (App_Version as its u64 `full`); std::string is a string; std::vector<E> is an
// array (the growable array and the array view alike); std::array<E, N> is a fixed array; a described struct is a
// record. A union body is a struct of its variants, one member per enumerator of its tag enumeration, named like the
// enumerator in lower case; the tag's current value selects the one variant that is stored, copied, released or
// measured, the others stay at their defaults (no storage is overlaid, so owning variants are safe).
//
// Blocks: a self-contained record is stored, sent and copied as its memory image, padding included; every other
// record member by member with no padding. A record is self-contained when every member is stored and is a scalar,
// a Timestamp128 (a distinct type of S128), a self-contained record or a fixed array of bulk-copyable elements.
// S128, U128 and App_Version are bulk-copyable but not self-contained (their own members carry no notes), so a
// record holding one is stored member by member: {u8, U128, u32} is 21 bytes, not its 40-byte image.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Runtime/Ascii.h"
#include <vector>

#include "App_Version/App_Version.h"
#include "Runtime/Int128.h"

namespace dv {

// ---------------------------------------------------------------------------------------------------------------
// Compile-time strings (names and notes travel as template arguments).

template <size_t N>
struct Fixed_String {
    char chars[N]{};
    consteval Fixed_String(const char (&s)[N]) { std::copy_n(s, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class T>
struct Tag {};

constexpr bool equal_to_lowered(std::string_view lower, std::string_view name) {
    if (lower.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (lower[i] != ascii_lower(name[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Kinds of type.

template <class T>
struct Is_Vector : std::false_type {};
template <class E, class A>
struct Is_Vector<std::vector<E, A>> : std::true_type {
    using Element = E;
};

template <class T>
struct Is_Std_Array : std::false_type {};
template <class E, size_t N>
struct Is_Std_Array<std::array<E, N>> : std::true_type {
    using Element = E;
    static constexpr size_t count = N;
};

template <class T>
concept Scalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// Stored as their memory image although their own members carry no notes.
template <class T>
concept Wide = std::is_same_v<T, S128> || std::is_same_v<T, U128> || std::is_same_v<T, Timestamp128> ||
               std::is_same_v<T, App_Version>;

template <class T>
concept String = std::is_same_v<T, std::string>;

template <class T>
concept Array = Is_Vector<T>::value;

template <class T>
concept Fixed_Array = Is_Std_Array<T>::value;

template <class T>
using Description = decltype(dv_description(Tag<T>{}));

template <class T>
concept Described = requires { typename Description<T>::Members; };

template <class T>
concept Union_Body = Described<T> && Description<T>::is_union;

template <class T>
concept Record = Described<T> && !Description<T>::is_union;

template <class E>
concept Described_Enum = std::is_enum_v<E> && requires { dv_enum_description(Tag<E>{}); };

template <class E>
inline constexpr auto enum_list = dv_enum_description(Tag<E>{});

// ---------------------------------------------------------------------------------------------------------------
// Enumerations: their enumerators and names.

template <class E>
struct Enum_Entry {
    E value;
    std::string_view name;
};

template <Described_Enum E>
constexpr const auto &enum_entries() {
    return enum_list<E>;
}

// The name of a type as log lines give it.
template <class T>
constexpr std::string_view type_name() {
    if constexpr (Described<T>) return Description<T>::name;
    else if constexpr (requires { dv_enum_type_name(Tag<T>{}); }) return dv_enum_type_name(Tag<T>{});
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, int8_t>) return "s8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, int16_t>) return "s16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, int32_t>) return "s32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, int64_t>) return "s64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, S128>) return "S128";
    else if constexpr (std::is_same_v<T, U128>) return "U128";
    else if constexpr (std::is_same_v<T, Timestamp128>) return "Timestamp128";
    else if constexpr (std::is_same_v<T, App_Version>) return "App_Version";
    else if constexpr (std::is_enum_v<T>) return "enum";
    else return "?";
}

// The enumerator's name, or "" for a value that names none.
template <Described_Enum E>
constexpr std::string_view enum_name(E value) {
    for (const auto &entry : enum_entries<E>())
        if (entry.value == value) return entry.name;
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Notes.

enum class Note_Error : uint8_t { NONE, UNION_WITHOUT_NAME, UNSUPPORTED_ITEM };

struct Note_Reading {
    bool has_dv = false;
    bool is_csv = false;
    bool excluded = false;
    bool has_union = false;
    char union_name[64]{};
    size_t union_name_size = 0;
    Note_Error error = Note_Error::NONE;

    constexpr std::string_view union_enum_variable() const { return {union_name, union_name_size}; }
};

// Works on indices only: constant evaluation under the sanitizers rejects the string_view search helpers.
constexpr bool piece_is(std::string_view note, size_t begin, size_t end, std::string_view word) {
    if (end - begin != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(note[begin + i]) != word[i]) return false;
    return true;
}

constexpr void read_note(Note_Reading &r, std::string_view note, bool member_is_array) {
    if (note.size() < 2 || ascii_lower(note[0]) != 'd' || ascii_lower(note[1]) != 'v') return;
    r.has_dv = true;
    size_t begin = 2;
    while (begin <= note.size()) {
        size_t end = begin;
        while (end < note.size() && note[end] != ',') ++end;
        if (end > begin) {
            if (piece_is(note, begin, end, "csv")) {
                if (member_is_array) r.is_csv = true;
            } else if (end - begin >= 5 && piece_is(note, begin, begin + 5, "union")) {
                if (end - begin < 7 || note[begin + 5] != ':') {
                    r.error = Note_Error::UNION_WITHOUT_NAME;
                    return;
                }
                r.has_union = true;
                r.union_name_size = std::min(end - (begin + 6), sizeof r.union_name);
                for (size_t i = 0; i < r.union_name_size; ++i) r.union_name[i] = note[begin + 6 + i];
            } else if (piece_is(note, begin, end, "exclude")) {
                r.excluded = true;
            } else {
                r.error = Note_Error::UNSUPPORTED_ITEM;
                return;
            }
        }
        begin = end + 1;
    }
}

template <class P>
struct Member_Pointer;
template <class O, class T>
struct Member_Pointer<T O::*> {
    using Owner = O;
    using Type = T;
};

// One member of a record: its pointer, its name and its notes.
template <auto Ptr, Fixed_String Name, Fixed_String... Notes>
struct Member {
    using Owner = typename Member_Pointer<decltype(Ptr)>::Owner;
    using Type = typename Member_Pointer<decltype(Ptr)>::Type;
    static constexpr auto pointer = Ptr;
    static constexpr std::string_view name = Name.view();
    // Every note as declared, codec notes and others ("NoPrint") alike.
    static constexpr std::array<std::string_view, sizeof...(Notes)> notes{Notes.view()...};
    static constexpr Note_Reading note = [] {
        Note_Reading r;
        (read_note(r, Notes.view(), Array<Type> || Fixed_Array<Type>), ...);
        return r;
    }();
    static_assert(note.error != Note_Error::UNION_WITHOUT_NAME,
                  "Error processing dv note, union didn't have the variable name, found '%' (see the note below)");
    static_assert(note.error != Note_Error::UNSUPPORTED_ITEM,
                  "Error processing dv note, found '%' which isn't supported (see the note below)");

    static constexpr Type &get(Owner &o) { return o.*Ptr; }
    static constexpr const Type &get(const Owner &o) { return o.*Ptr; }
};

template <class... M>
struct Members {
    static constexpr size_t count = sizeof...(M);
    using Tuple = std::tuple<M...>;
};

template <class T>
using Members_Of = typename Description<T>::Members;

template <class T, size_t I>
using Member_At = std::tuple_element_t<I, typename Members_Of<T>::Tuple>;

// Calls f.template operator()<M>() for every listed member, in declaration order.
template <class T, class F>
constexpr void for_each_member(F &&f) {
    [&]<class... M>(Members<M...> *) { (f.template operator()<M>(), ...); }(static_cast<Members_Of<T> *>(nullptr));
}

// Like for_each_member but stops at the first member for which f returns false; returns false then.
template <class T, class F>
constexpr bool all_members(F &&f) {
    return [&]<class... M>(Members<M...> *) {
        return (f.template operator()<M>() && ...);
    }(static_cast<Members_Of<T> *>(nullptr));
}

// A member is stored when a dv note names it and none excludes it; a union body stores every member not excluded.
template <class T, class M>
constexpr bool is_stored() {
    if (M::note.excluded) return false;
    return M::note.has_dv || Description<T>::is_union;
}

template <class T>
constexpr size_t member_index(std::string_view name) {
    size_t index = SIZE_MAX, i = 0;
    for_each_member<T>([&]<class M>() {
        if (index == SIZE_MAX && M::name == name) index = i;
        ++i;
    });
    return index;
}

// ---------------------------------------------------------------------------------------------------------------
// The five type rules.

template <class T>
constexpr bool is_struct_self_contained();

template <class T>
constexpr bool can_bulk_copy() {
    if constexpr (Scalar<T> || Wide<T>) return true;
    else if constexpr (Record<T>) return is_struct_self_contained<T>();
    else if constexpr (Fixed_Array<T>) return can_bulk_copy<typename Is_Std_Array<T>::Element>();
    else return false;
}

template <class T>
constexpr bool is_struct_self_contained() {
    if constexpr (!Record<T>) {
        return false;
    } else {
        return all_members<T>([]<class M>() {
            using U = typename M::Type;
            if (!is_stored<T, M>()) return false;
            if constexpr (String<U> || Union_Body<U> || Array<U>) return false;
            else if constexpr (Record<U>) return is_struct_self_contained<U>();
            else if constexpr (Fixed_Array<U>) return can_bulk_copy<U>();
            // S128, U128 and App_Version are records by name whose members carry no notes: not self-contained.
            else return Scalar<U> || std::is_same_v<U, Timestamp128>;
        });
    }
}

template <class T>
constexpr bool can_serialize_type() {
    if constexpr (Scalar<T> || Wide<T> || String<T> || Array<T> || Described<T>) return true;
    else if constexpr (Fixed_Array<T>) return can_bulk_copy<typename Is_Std_Array<T>::Element>();
    else return false;
}

// Timestamp128 is the one distinct type; S128, U128 and App_Version are records by name.
template <class T>
constexpr bool is_simple_type() {
    return Scalar<T> || String<T> || std::is_same_v<T, Timestamp128>;
}

template <class T>
constexpr bool should_call_dv_free() {
    if constexpr (String<T> || Array<T> || Fixed_Array<T>) return true;
    else if constexpr (Described<T>) return !is_struct_self_contained<T>();
    else return false;
}

// The outcome of a member's notes.
template <class T, class M>
struct Dv_Note {
    static constexpr bool has_dv = is_stored<T, M>();
    static constexpr bool is_csv = M::note.is_csv;
    static constexpr std::string_view union_enum_variable = M::note.union_enum_variable();
};

// ---------------------------------------------------------------------------------------------------------------
// Unions: the tag member of a union member, and the variant that each enumerator selects.

template <class T, class M>
constexpr size_t union_tag_index() {
    return member_index<T>(M::note.union_enum_variable());
}

template <class T, class M>
using Union_Tag_Member = Member_At<T, union_tag_index<T, M>()>;

// Index of the variant member of union body U named after `enumerator` (lower case), or SIZE_MAX.
template <class U>
constexpr size_t variant_index(std::string_view enumerator) {
    size_t index = SIZE_MAX, i = 0;
    for_each_member<U>([&]<class M>() {
        if (index == SIZE_MAX && equal_to_lowered(M::name, enumerator)) index = i;
        ++i;
    });
    return index;
}

// Calls f.template operator()<V>() for the variant member V of union member M that the tag of `record` selects and
// returns its result; returns `none` when the tag names no enumerator or the enumerator has no variant.
template <class T, class M, class Record_Ref, class F>
constexpr bool visit_variant(Record_Ref &record, bool none, F &&f) {
    using Tag_Member = Union_Tag_Member<T, M>;
    using E = typename Tag_Member::Type;
    using U = typename M::Type;
    constexpr const auto &entries = enum_entries<E>();
    const E tag = Tag_Member::get(record);
    return [&]<size_t... I>(std::index_sequence<I...>) {
        bool result = none;
        auto try_entry = [&]<size_t J>() {
            if (tag != entries[J].value) return false;
            constexpr size_t v = variant_index<U>(entries[J].name);
            if constexpr (v != SIZE_MAX) result = f.template operator()<Member_At<U, v>>();
            return true;
        };
        (try_entry.template operator()<I>() || ...);
        return result;
    }(std::make_index_sequence<std::size(entries)>{});
}

// The one walk every codec makes over a record: calls f.template operator()<M, In_Union>(value) for each stored
// member M of `record` in stored order. `value` is the member itself (In_Union false) or, for a union member, the
// variant that its tag selects (In_Union true; nothing is called when the tag selects none). Stops at the first call
// that returns false and returns false then.
template <class T, class Record_Ref, class F>
constexpr bool all_stored_values(Record_Ref &record, F &&f) {
    return all_members<T>([&]<class M>() {
        if constexpr (!is_stored<T, M>()) {
            return true;
        } else if constexpr (Union_Body<typename M::Type>) {
            return visit_variant<T, M>(record, true,
                                       [&]<class V>() { return f.template operator()<M, true>(V::get(M::get(record))); });
        } else {
            return f.template operator()<M, false>(M::get(record));
        }
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Build-time checks of a description.

struct Any_Field {
    template <class U>
    operator U() const;
};

template <class T, size_t N>
constexpr bool brace_constructible_from() {
    return []<size_t... I>(std::index_sequence<I...>) {
        return requires { T{((void)I, Any_Field{})...}; };
    }(std::make_index_sequence<N>{});
}

// The number of members of an aggregate made of scalars, wide values, records and fixed arrays.
template <class T, size_t N = 0>
constexpr size_t aggregate_member_count() {
    if constexpr (!brace_constructible_from<T, N + 1>()) return N;
    else return aggregate_member_count<T, N + 1>();
}

template <class T>
constexpr bool check_record() {
    using D = Description<T>;
    static_assert(std::is_same_v<typename D::Self, T>);
    bool any_stored = false;
    for_each_member<T>([&]<class M>() {
        static_assert(std::is_same_v<typename M::Owner, T>, "a member listed in another record's description");
        static_assert(can_serialize_type<typename M::Type>() || !is_stored<T, M>(),
                      "a stored member whose type cannot be serialized");
        if constexpr (Union_Body<typename M::Type>) {
            static_assert(!is_stored<T, M>() || M::note.has_union,
                          "Error processing dv note, a union member needs the item union:<tag member>");
        }
        if constexpr (M::note.has_union) {
            constexpr size_t tag = union_tag_index<T, M>();
            static_assert(tag != SIZE_MAX, "Error processing dv note, couldn't find enum variable %");
            if constexpr (tag != SIZE_MAX) {
                using Tag_Type = typename Member_At<T, tag>::Type;
                static_assert(std::is_enum_v<Tag_Type>,
                              "Error processing dv note for union, found enum variable % but it is %");
                static_assert(tag < member_index<T>(M::name),
                              "the tag member of a union must come before the union");
                if constexpr (Union_Body<typename M::Type>) {
                    static_assert(Described_Enum<Tag_Type>, "the tag enumeration of a union needs DV_ENUM");
                }
            }
        }
        if (is_stored<T, M>()) any_stored = true;
    });
    if constexpr (!D::is_union && Members_Of<T>::count > 0) {
        if (!any_stored && !can_bulk_copy<T>()) return false;
    }
    if constexpr (is_struct_self_contained<T>()) {
        // A record stored as its memory image: nothing may hide outside the description.
        static_assert(std::is_trivially_copyable_v<T>, "a self-contained record must be trivially copyable");
        static_assert(aggregate_member_count<T>() == Members_Of<T>::count,
                      "every member of a self-contained record must be listed in its description");
    }
    return true;
}

} // namespace dv

// The types every codec accepts as its own (a union body only as a member).
template <class T>
concept Dv_Serializable = dv::can_serialize_type<T>() && !dv::Union_Body<T>;

// ---------------------------------------------------------------------------------------------------------------
// Declaration macros.

#define DV_MEMBER(name, ...) ::dv::Member<&Dv_Self::name, #name __VA_OPT__(, ) __VA_ARGS__>

#define DV_DESCRIBE_(Type, union_flag, ...)                                                                        \
    struct Type##_Dv_Description {                                                                                 \
        using Self = Type;                                                                                         \
        using Dv_Self = Type;                                                                                      \
        [[maybe_unused]] static constexpr std::string_view name = #Type;                                           \
        static constexpr bool is_union = union_flag;                                                               \
        using Members = ::dv::Members<__VA_ARGS__>;                                                                \
    };                                                                                                             \
    [[maybe_unused]] inline Type##_Dv_Description dv_description(::dv::Tag<Type>) { return {}; }                   \
    static_assert(::dv::check_record<Type>(), "Struct " #Type " doesn't have any dv members!")

// A record and all its members, stored or not, in declaration order.
#define DV_RECORD(Type, ...) DV_DESCRIBE_(Type, false, __VA_ARGS__)
// A union body: one member per variant, named after the tag's enumerators in lower case.
#define DV_UNION(Type, ...) DV_DESCRIBE_(Type, true, __VA_ARGS__)

// A record holding every body of a table is large: declared inside it, these keep its constructors, destructor and
// assignments out of line, so that they are compiled once (DV_DEFAULT_* in the record's source file) instead of in
// every file that makes, moves or drops one.
#define DV_MOVABLE_OUT_OF_LINE(T)                                                                                  \
    T();                                                                                                           \
    ~T();                                                                                                          \
    T(T &&) noexcept;                                                                                              \
    T &operator=(T &&) noexcept
#define DV_COPYABLE_OUT_OF_LINE(T)                                                                                 \
    DV_MOVABLE_OUT_OF_LINE(T);                                                                                     \
    T(const T &);                                                                                                  \
    T &operator=(const T &)
#define DV_DEFAULT_MOVABLE(T)                                                                                      \
    T::T() = default;                                                                                              \
    T::~T() = default;                                                                                             \
    T::T(T &&) noexcept = default;                                                                                 \
    T &T::operator=(T &&) noexcept = default
#define DV_DEFAULT_COPYABLE(T)                                                                                     \
    DV_DEFAULT_MOVABLE(T);                                                                                         \
    T::T(const T &) = default;                                                                                     \
    T &T::operator=(const T &) = default

#define DV_PARENS_ ()
#define DV_EXPAND_(...) DV_EXPAND4_(DV_EXPAND4_(DV_EXPAND4_(DV_EXPAND4_(__VA_ARGS__))))
#define DV_EXPAND4_(...) DV_EXPAND3_(DV_EXPAND3_(DV_EXPAND3_(DV_EXPAND3_(__VA_ARGS__))))
#define DV_EXPAND3_(...) DV_EXPAND2_(DV_EXPAND2_(DV_EXPAND2_(DV_EXPAND2_(__VA_ARGS__))))
#define DV_EXPAND2_(...) DV_EXPAND1_(DV_EXPAND1_(DV_EXPAND1_(DV_EXPAND1_(__VA_ARGS__))))
#define DV_EXPAND1_(...) __VA_ARGS__
#define DV_FOR_EACH_(macro, E, ...) __VA_OPT__(DV_EXPAND_(DV_FOR_EACH_HELPER_(macro, E, __VA_ARGS__)))
#define DV_FOR_EACH_HELPER_(macro, E, a1, ...) macro(E, a1) __VA_OPT__(DV_FOR_EACH_AGAIN_ DV_PARENS_(macro, E, __VA_ARGS__))
#define DV_FOR_EACH_AGAIN_() DV_FOR_EACH_HELPER_
#define DV_ENUM_ENTRY_(E, x) ::dv::Enum_Entry<E>{E::x, #x},

// The enumerators of an enumeration, for union selection and printing by name.
#define DV_ENUM_ENTRIES(E, ...)                                                                                    \
    [[maybe_unused]] constexpr auto dv_enum_description(::dv::Tag<E>) {                                            \
        return std::to_array<::dv::Enum_Entry<E>>({DV_FOR_EACH_(DV_ENUM_ENTRY_, E, __VA_ARGS__)});                 \
    }                                                                                                              \
    [[maybe_unused]] constexpr std::string_view dv_enum_type_name(::dv::Tag<E>) { return #E; }                     \
    static_assert(true)

// DV_ENUM_ENTRIES plus printing by name in every "%" format (Runtime/Format.h).
#define DV_ENUM(E, ...)                                                                                            \
    DV_ENUM_ENTRIES(E, __VA_ARGS__);                                                                               \
    [[maybe_unused]] inline std::string_view format_enum_name(E value) { return ::dv::enum_name(value); }
