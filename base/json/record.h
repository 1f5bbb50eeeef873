#pragma once

// Record declarations: one description per record gives both its reader and
// its writer, so every record reads and fails with the same words and writes
// the same layout.
//
// Declaring a record:
//
//   struct DisplaySlot {
//     Metric id = Metric::cpu;
//     bool enabled = false;
//     std::optional<std::string> label;   // optional: absent or null reads as none
//     std::uint32_t order = 0;
//   };
//   template <> struct json::Record<DisplaySlot> {
//     static constexpr std::string_view name = "DisplaySlot";   // "struct DisplaySlot" in errors
//     static constexpr auto fields = json::field_list(
//         json::field("id", &DisplaySlot::id),                 // required
//         json::field("enabled", &DisplaySlot::enabled),
//         json::field("label", &DisplaySlot::label),           // optional because std::optional
//         json::field("order", &DisplaySlot::order, json::defaulted));  // absent: keeps the member's initial value
//     // Optional; the default refuses unknown and repeated keys.
//     static constexpr json::RecordOptions options{.unknown_keys = json::UnknownKeys::skip};
//   };
//
// Fields are listed in declaration order: it is the order written, the order
// of the array form, and the order of key lists in refusals. Other field tags:
// `json::required` (an std::optional whose key must be present, null allowed)
// and `json::omit_if_absent` (an std::optional that is left out when none).
//
// A shown path: a path the page is shown and later names back. The record
// keeps its display text and its own bytes; the page gets the text and the
// entry key written from the bytes, each under its own key and at its own place:
//
//   static constexpr auto path = json::shown_path(&Entry::path, &native_path_of);
//   fields = json::field_list(json::field("name", &Entry::name), path.text("path"), ..., path.key("entryKey"));
//
// A list of paths kept as their own bytes is written the same way, as two
// lists in one order: json::shown_path_list(&Answer::paths, &display_text_of).
//
// A record with a shown path is only written: a key is never read back into a
// path here, only resolved against the entries it was written from.
//
// Declaring an enumeration (values 0..N-1, in declaration order):
//
//   enum class Metric { cpu, memory, network, disk };
//   template <> struct json::Enum<Metric> {
//     static constexpr std::string_view name = "Metric";
//     static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "network", "disk"};
//     // Optional: the texts for log lines; by default the name with a capital first letter.
//     // static constexpr std::array<std::string_view, 4> log_names{...};
//     // Optional: also read from its position in `names`, a non-negative integer.
//     // static constexpr bool by_position = true;
//   };
//
// Declaring a tagged union: a type that is (or derives from) std::variant of
// record types and empty types (an empty type without a Record declaration is
// a variant without data). Three forms: internally tagged (the tag key first,
// then the variant's own keys), adjacently tagged (the tag key, then the
// content key holding the variant's record; read in either order or as the
// array [tag, content], the tag like an enumeration value) and externally
// tagged (tag ""; a one-key object {"<name>": content}, or the bare name for a
// variant without data). Two alternatives may share a type; the tag tells them apart:
//
//   struct Scope : std::variant<StandardScope, VolumesScope> { using variant::variant; };
//   template <> struct json::Union<Scope> {
//     static constexpr std::string_view name = "Scope";
//     static constexpr std::string_view tag = "mode";
//     static constexpr std::string_view content = "";   // "" or left out = internally tagged; else the content key
//     // Adjacently tagged only, optional: other keys beside tag and content are skipped unless refused.
//     // static constexpr json::UnknownKeys unknown_keys = json::UnknownKeys::refuse;
//     static constexpr std::array<std::string_view, 2> names{"standard", "selectedVolumes"};
//     // Optional: names in diagnostics ("struct variant Scope::Standard"); by default capitalised.
//   };
//
// Anything else can take part through a Codec<T> specialisation with
// `static bool decode(const Val&, T&, ReadError&)` and `static void encode(JsonWriter&, const T&)`.
//
// The public entry points (text, parsed values, command results) are in codec.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/document.h"
#include "base/json/refusal_text.h"
#include "base/json/writer.h"
#include "base/text/entry_key.h"

namespace quillmere::base::json {

template <class T>
struct Record {};
template <class T>
struct Enum {};
template <class T>
struct Union {};
template <class T>
struct Codec {};

enum class UnknownKeys : std::uint8_t { refuse, skip };

struct RecordOptions {
  UnknownKeys unknown_keys = UnknownKeys::refuse;
  // A key repeated in JSON text: refused, or the later value read over the earlier.
  DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
};

enum class Presence : std::uint8_t {
  required,   // absent is "missing field"
  optional,   // absent or null is none; the array form still needs the element
  defaulted,  // absent keeps the member's initial value; may end the array form early
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  bool omit_if_absent;
};

struct RequiredTag {};
struct DefaultedTag {};
struct OmitIfAbsentTag {};
inline constexpr RequiredTag required{};
inline constexpr DefaultedTag defaulted{};
inline constexpr OmitIfAbsentTag omit_if_absent{};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
// Only the byte-order comparators: a map is always written in ascending byte order of its keys.
template <class T, class A>
struct is_string_map<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct is_string_map<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class... A>
std::variant<A...> variant_of_helper(const std::variant<A...>&);
template <class U>
using variant_of = decltype(variant_of_helper(std::declval<const U&>()));
}  // namespace detail

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, detail::is_optional_v<M> ? Presence::optional : Presence::required, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, RequiredTag) {
  return {key, member, Presence::required, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, DefaultedTag) {
  return {key, member, Presence::defaulted, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, OmitIfAbsentTag) {
  static_assert(detail::is_optional_v<M>, "only an optional member can be left out");
  return {key, member, Presence::optional, true};
}

template <class C>
struct ShownPathField;

template <class C>
struct ShownPath {
  std::string C::*shown;                   // the display text, as the record was built with it
  const std::string& (*native)(const C&);  // the path's own bytes

  constexpr ShownPathField<C> text(std::string_view key) const;
  constexpr ShownPathField<C> key(std::string_view key) const;
};

template <class C>
struct ShownPathField {
  enum class Part : std::uint8_t { text, key };
  std::string_view key;
  ShownPath<C> path;
  Part part;
  Presence presence = Presence::required;
  bool omit_if_absent = false;
};

template <class C>
constexpr ShownPathField<C> ShownPath<C>::text(std::string_view key) const {
  return {key, *this, ShownPathField<C>::Part::text};
}
template <class C>
constexpr ShownPathField<C> ShownPath<C>::key(std::string_view key) const {
  return {key, *this, ShownPathField<C>::Part::key};
}

template <class C>
constexpr ShownPath<C> shown_path(std::string C::*shown, const std::string& (*native)(const C&)) {
  return {shown, native};
}

// A list of shown paths the record keeps as their own bytes: written as their
// shown texts under one key and as their keys under another, in one order.
template <class C>
struct ShownPathListField;

template <class C>
struct ShownPathList {
  std::vector<std::string> C::*native;
  std::string (*shown)(std::string_view native);

  constexpr ShownPathListField<C> text(std::string_view key) const;
  constexpr ShownPathListField<C> key(std::string_view key) const;
};

template <class C>
struct ShownPathListField {
  using Part = typename ShownPathField<C>::Part;
  std::string_view key;
  ShownPathList<C> paths;
  Part part;
  Presence presence = Presence::required;
  bool omit_if_absent = false;
};

template <class C>
constexpr ShownPathListField<C> ShownPathList<C>::text(std::string_view key) const {
  return {key, *this, ShownPathListField<C>::Part::text};
}
template <class C>
constexpr ShownPathListField<C> ShownPathList<C>::key(std::string_view key) const {
  return {key, *this, ShownPathListField<C>::Part::key};
}

template <class C>
constexpr ShownPathList<C> shown_path_list(std::vector<std::string> C::*native,
                                           std::string (*shown)(std::string_view)) {
  return {native, shown};
}

// A record's fields, in order. A plain aggregate rather than a std::tuple: a record declaration is
// read by every file that includes it, and deducing a std::tuple of a dozen fields runs its
// constrained constructors' overload resolution at each reading: a header of records cost seconds
// of every file that included it.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... F>
struct FieldList;

template <std::size_t... I, class... F>
struct FieldList<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr FieldList<std::index_sequence_for<F...>, F...> field_list(F... fields) {
  return {{fields}...};
}

// Calls f(field...) with every field of a list, in order, and returns what it returns.
template <class Fn, std::size_t... I, class... F>
constexpr decltype(auto) apply_fields(Fn&& f, const FieldList<std::index_sequence<I...>, F...>& list) {
  return f(static_cast<const FieldSlot<I, F>&>(list).field...);
}

// The field at index I of a list.
template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}

namespace detail {
template <class F>
struct is_shown_path_list_field : std::false_type {};
template <class C>
struct is_shown_path_list_field<ShownPathListField<C>> : std::true_type {};
template <class F>
inline constexpr bool is_shown_path_list_field_v = is_shown_path_list_field<std::remove_cvref_t<F>>::value;

template <class F>
struct is_shown_path_field : std::false_type {};
template <class C>
struct is_shown_path_field<ShownPathField<C>> : std::true_type {};
template <class C>
struct is_shown_path_field<ShownPathListField<C>> : std::true_type {};
template <class F>
inline constexpr bool is_shown_path_field_v = is_shown_path_field<std::remove_cvref_t<F>>::value;

}  // namespace detail

template <class T>
concept DeclaredRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires {
  Enum<T>::names;
};
template <class T>
concept DeclaredUnion = requires {
  Union<T>::tag;
  Union<T>::names;
};
template <class T>
concept CustomCodec = requires {
  &Codec<T>::decode;
};

// ---------------------------------------------------------------------------
// Reading

// How a value is being read; it decides a few of the accepted forms and texts.
enum class Source : std::uint8_t {
  text,      // straight from JSON text: document order, repeated keys seen, positions
  value,     // from a parsed value: ascending key order
  buffered,  // the rest of a tagged union's object or array, set aside while the tag was found
};

// A value of a document, as seen by a reader.
struct Val {
  const Document* doc = nullptr;
  std::uint32_t index = 0;
  Source source = Source::value;
  std::uint32_t skip = kNoNode;  // the tag entry, already taken

  [[nodiscard]] const Node& node() const { return doc->nodes[index]; }
  [[nodiscard]] std::size_t size() const { return node().count - (skip != kNoNode ? 1 : 0); }

  // Calls f(Val) for each element or entry, in the source's order, until f returns false.
  template <class F>
  bool each(F&& f) const {
    const Node& container = node();
    for (std::uint32_t child = container.count > 0 ? index + 1 : kNoNode; child != kNoNode;
         child = doc->nodes[child].next) {
      if (child == skip) continue;
      if (!f(Val{doc, child, source})) return false;
    }
    return true;
  }
};

namespace detail {
// Messages; each begins with the fixed words of its kind.
std::string describe(const Node& node);
std::string invalid_type(const Node& found, std::string_view expected);
std::string invalid_value(const Node& found, std::string_view expected);
std::string capitalised(std::string_view name);
std::string struct_expectation(std::string_view owner, std::string_view name);
std::string struct_with_elements(std::string_view owner, std::string_view name, std::size_t fields);

// Fill `error`; in text, the position is where reading stopped. Always false.
bool fail_after(const Val& at, ReadError& error, std::string message);
bool fail_before(const Val& at, ReadError& error, std::string message);
bool fail_inside(const Val& at, ReadError& error, std::string message);

bool read_bool(const Val& v, bool& out, ReadError& error);
bool read_string(const Val& v, std::string& out, ReadError& error);
bool read_unsigned(const Val& v, std::uint64_t max, std::string_view expected, std::uint64_t& out, ReadError& error);
bool read_signed(const Val& v, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out,
                 ReadError& error);
bool read_double(const Val& v, double& out, ReadError& error);
bool read_any(const Val& v, nlohmann::json& out, ReadError& error);
bool read_enum_index(const Val& v, std::span<const std::string_view> names, std::size_t& index, ReadError& error);
// The same, where a value may also be named by its position: a non-negative integer below the count.
bool read_enum_index_or_position(const Val& v, std::span<const std::string_view> names, std::size_t& index,
                                 ReadError& error);
bool expect_kind(const Val& v, Kind kind, std::string_view expected, ReadError& error);
// A record's extra array elements: refused in each source's own words.
bool refuse_extra_elements(const Val& record, const Val& first_extra, std::size_t fields, ReadError& error);

struct TagSplit {
  std::size_t variant = 0;
  Val rest;                  // buffered rest (internal) or content (adjacent, external)
  bool has_content = false;  // adjacent and external only
  bool from_array = false;   // adjacent only: given as [tag, content]
};
bool split_internal_tag(const Val& v, std::string_view union_name, std::string_view tag,
                        std::span<const std::string_view> names, TagSplit& split, ReadError& error);
// Reads an adjacently tagged union's tag (as an enumeration: its name, or a
// one-key object over null) and hands the split to `read_content` as soon as
// both the tag and the content are known, so the content's own refusals come
// before those of any key after it. Content that stood before the tag was set
// aside and is read as buffered content. Without content, `read_content` gets
// the split with `has_content` false.
bool read_adjacent_union(const Val& v, std::string_view union_name, std::string_view tag, std::string_view content,
                         std::span<const std::string_view> names, UnknownKeys unknown_keys,
                         const std::function<bool(const TagSplit&)>& read_content, ReadError& error);
std::string adjacent_expectation(std::string_view union_name);
// A bare name (has_content false) or an object with exactly one key, the name, over its content.
bool split_external_tag(const Val& v, std::span<const std::string_view> names, TagSplit& split, ReadError& error);
// Null, or (inside buffered content) an empty object.
bool is_unit_content(const Val& v);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  }
}

template <class List, class F, std::size_t... I>
bool visit_at(const List& list, std::size_t index, F&& f, std::index_sequence<I...>) {
  bool result = false;
  (void)((index == I ? (result = f(field_at<I>(list)), true) : false) || ...);
  return result;
}

template <class T>
constexpr std::size_t field_count() {
  return std::remove_cvref_t<decltype(Record<T>::fields)>::size;
}

template <class T>
constexpr auto record_keys() {
  return apply_fields([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      Record<T>::fields);
}

template <class T>
constexpr auto record_presences() {
  return apply_fields([](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; },
                      Record<T>::fields);
}

template <class T>
constexpr RecordOptions record_options() {
  if constexpr (requires { Record<T>::options; }) {
    return Record<T>::options;
  } else {
    return RecordOptions{};
  }
}

template <class T>
inline constexpr auto kRecordKeys = record_keys<T>();
template <class T>
inline constexpr auto kRecordPresences = record_presences<T>();

template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}
}  // namespace detail

template <class T>
bool decode(const Val& v, T& out, ReadError& error);

// For Codec<T> specialisations: a refusal in the shared words, placed like any
// other reading error. Returns false.
bool refuse_invalid_value(const Val& v, ReadError& error, std::string_view expected);

namespace detail {

template <class T>
bool decode_record_object(const Val& v, T& out, ReadError& error) {
  constexpr std::size_t n = field_count<T>();
  constexpr RecordOptions options = record_options<T>();
  const auto& keys = kRecordKeys<T>;
  std::array<bool, n> seen{};
  const bool ok = v.each([&](const Val& entry) {
    const std::string_view key = entry.node().key;
    const std::size_t i = find_name(keys, key);
    if (i == n) {
      if (options.unknown_keys == UnknownKeys::skip) return true;
      return fail_before(entry, error, unknown_field_text(key, keys));
    }
    if (seen[i] && options.duplicate_keys == DuplicateKeys::refuse) {
      return fail_before(entry, error, duplicate_field_text(key));
    }
    seen[i] = true;
    return visit_at(
        Record<T>::fields, i,
        [&](const auto& f) {
          static_assert(!is_shown_path_field_v<decltype(f)>, "a record with a shown path is only written");
          return decode(entry, out.*(f.member), error);
        },
        std::make_index_sequence<n>());
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const Presence presence = kRecordPresences<T>[i];
    if (presence == Presence::required) return fail_after(v, error, missing_field_text(keys[i]));
    if (presence == Presence::optional) {
      visit_at(
          Record<T>::fields, i,
          [&](const auto& f) {
            if constexpr (is_optional_v<std::remove_cvref_t<decltype(out.*(f.member))>>) (out.*(f.member)).reset();
            return true;
          },
          std::make_index_sequence<n>());
    }
  }
  return true;
}

template <class T>
bool decode_record_array(const Val& v, T& out, std::string_view owner, std::string_view name, ReadError& error) {
  constexpr std::size_t n = field_count<T>();
  std::size_t i = 0;
  bool extra = false;
  Val first_extra;
  const bool ok = v.each([&](const Val& element) {
    if (i == n) {
      extra = true;
      first_extra = element;
      return false;
    }
    const bool read = visit_at(
        Record<T>::fields, i, [&](const auto& f) { return decode(element, out.*(f.member), error); },
        std::make_index_sequence<n>());
    ++i;
    return read;
  });
  if (extra) return refuse_extra_elements(v, first_extra, n, error);
  if (!ok) return false;
  for (std::size_t j = i; j < n; ++j) {
    if (kRecordPresences<T>[j] != Presence::defaulted) {
      return fail_after(v, error, invalid_length_text(v.size(), struct_with_elements(owner, name, n)));
    }
  }
  return true;
}

// `owner` is the union's name when the record is a variant's content read from buffered content.
template <class T>
bool decode_record(const Val& v, T& out, std::string_view owner, std::string_view name, ReadError& error) {
  const Kind kind = v.node().kind;
  if (kind != Kind::object && kind != Kind::array) {
    return fail_after(v, error, invalid_type(v.node(), struct_expectation(owner, name)));
  }
  out = T{};
  if (kind == Kind::object) return decode_record_object(v, out, error);
  return decode_record_array(v, out, owner, name, error);
}

template <class U>
std::string variant_display_name(std::size_t index) {
  if constexpr (requires { Union<U>::variant_names; }) {
    return std::string(Union<U>::variant_names[index]);
  } else {
    return capitalised(Union<U>::names[index]);
  }
}

template <class Alt>
inline constexpr bool is_unit_alternative = !DeclaredRecord<Alt> && std::is_empty_v<Alt>;

enum class UnionForm : std::uint8_t { internal, adjacent, external };

template <class U>
constexpr UnionForm union_form() {
  if constexpr (Union<U>::tag.empty()) {
    return UnionForm::external;
  } else if constexpr (requires { Union<U>::content; }) {
    return Union<U>::content.empty() ? UnionForm::internal : UnionForm::adjacent;
  } else {
    return UnionForm::internal;
  }
}

template <class U>
constexpr std::string_view union_content() {
  if constexpr (requires { Union<U>::content; }) {
    return Union<U>::content;
  } else {
    return {};
  }
}

// Keys beside the tag and the content of an adjacently tagged union are skipped unless the union refuses them.
template <class U>
constexpr UnknownKeys union_unknown_keys() {
  if constexpr (requires { Union<U>::unknown_keys; }) {
    return Union<U>::unknown_keys;
  } else {
    return UnknownKeys::skip;
  }
}

template <class U, std::size_t I>
bool decode_alternative(const TagSplit& split, U& out, ReadError& error) {
  using V = variant_of<U>;
  using Alt = std::variant_alternative_t<I, V>;
  constexpr UnionForm form = union_form<U>();
  auto& variant = static_cast<V&>(out);
  if constexpr (is_unit_alternative<Alt>) {
    if (form == UnionForm::internal && split.rest.node().kind == Kind::array && split.rest.size() > 0) {
      return fail_after(split.rest, error, invalid_length_text(split.rest.size(), "0 elements in sequence"));
    }
    if (form != UnionForm::internal && split.has_content && !is_unit_content(split.rest)) {
      return fail_after(split.rest, error, invalid_type(split.rest.node(), "unit"));
    }
    variant.template emplace<I>();
    return true;
  } else {
    static_assert(DeclaredRecord<Alt>, "a union alternative is a declared record or an empty type");
    Alt content{};
    if constexpr (form == UnionForm::internal) {
      const std::string display = variant_display_name<U>(I);
      if (!decode_record(split.rest, content, Union<U>::name, display, error)) return false;
    } else if constexpr (form == UnionForm::adjacent) {
      if (!split.has_content && split.from_array) {
        return fail_after(split.rest, error,
                          invalid_length_text(split.rest.size(), adjacent_expectation(Union<U>::name)));
      }
      if (!split.has_content) return fail_after(split.rest, error, missing_field_text(union_content<U>()));
      if (!decode_record(split.rest, content, {}, Record<Alt>::name, error)) return false;
    } else {
      // A variant that carries a value cannot be named by its bare name.
      if (!split.has_content) {
        return fail_after(split.rest, error,
                          invalid_type(split.rest.node(), struct_expectation({}, Record<Alt>::name)));
      }
      if (!decode_record(split.rest, content, {}, Record<Alt>::name, error)) return false;
    }
    variant.template emplace<I>(std::move(content));
    return true;
  }
}

template <class U, std::size_t... I>
bool decode_alternative_at(const TagSplit& split, U& out, ReadError& error, std::index_sequence<I...>) {
  bool result = false;
  (void)((split.variant == I ? (result = decode_alternative<U, I>(split, out, error), true) : false) || ...);
  return result;
}

template <class U>
bool decode_union(const Val& v, U& out, ReadError& error) {
  using V = variant_of<U>;
  static_assert(std::variant_size_v<V> == Union<U>::names.size(), "one name per alternative");
  constexpr auto alternatives = std::make_index_sequence<std::variant_size_v<V>>();
  if constexpr (union_form<U>() == UnionForm::adjacent) {
    return read_adjacent_union(
        v, Union<U>::name, Union<U>::tag, union_content<U>(), Union<U>::names, union_unknown_keys<U>(),
        [&](const TagSplit& split) { return decode_alternative_at(split, out, error, alternatives); }, error);
  }
  TagSplit split;
  bool ok = false;
  if constexpr (union_form<U>() == UnionForm::internal) {
    ok = split_internal_tag(v, Union<U>::name, Union<U>::tag, Union<U>::names, split, error);
  } else {
    ok = split_external_tag(v, Union<U>::names, split, error);
  }
  if (!ok) return false;
  return decode_alternative_at(split, out, error, alternatives);
}

}  // namespace detail

template <class T>
bool decode(const Val& v, T& out, ReadError& error) {
  if constexpr (CustomCodec<T>) {
    return Codec<T>::decode(v, out, error);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(v, out, error);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t value = 0;
      if (!detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>(), value, error)) {
        return false;
      }
      out = static_cast<T>(value);
    } else {
      std::int64_t value = 0;
      if (!detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::integer_name<T>(), value, error)) {
        return false;
      }
      out = static_cast<T>(value);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = 0;
    if (!detail::read_double(v, value, error)) return false;
    out = static_cast<T>(value);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(v, out, error);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return detail::read_any(v, out, error);
  } else if constexpr (detail::is_optional_v<T>) {
    if (v.node().kind == Kind::null) {
      out.reset();
      return true;
    }
    out.emplace();
    return decode(v, *out, error);
  } else if constexpr (detail::is_vector<T>::value) {
    if (!detail::expect_kind(v, Kind::array, "a sequence", error)) return false;
    out.clear();
    out.reserve(v.size());
    return v.each([&](const Val& element) { return decode(element, out.emplace_back(), error); });
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!detail::expect_kind(v, Kind::object, "a map", error)) return false;
    out.clear();
    return v.each([&](const Val& entry) { return decode(entry, out[std::string(entry.node().key)], error); });
  } else if constexpr (DeclaredEnum<T>) {
    std::size_t index = 0;
    if constexpr (requires { requires Enum<T>::by_position; }) {
      if (!detail::read_enum_index_or_position(v, Enum<T>::names, index, error)) return false;
    } else if (!detail::read_enum_index(v, Enum<T>::names, index, error)) {
      return false;
    }
    out = static_cast<T>(index);
    return true;
  } else if constexpr (DeclaredUnion<T>) {
    return detail::decode_union(v, out, error);
  } else if constexpr (DeclaredRecord<T>) {
    return detail::decode_record(v, out, {}, Record<T>::name, error);
  } else {
    static_assert(sizeof(T) == 0, "no JSON declaration for this type");
    return false;
  }
}

// ---------------------------------------------------------------------------
// Writing

template <class T>
void encode(JsonWriter& writer, const T& value);

namespace detail {

template <class T>
void encode_members(JsonWriter& writer, const T& value) {
  apply_fields(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (is_shown_path_list_field_v<decltype(f)>) {
                writer.key(f.key);
                writer.begin_array();
                for (const auto& native : value.*(f.paths.native)) {
                  writer.string(f.part == std::remove_cvref_t<decltype(f)>::Part::text
                                    ? f.paths.shown(native)
                                    : text::encode_entry_key(native));
                }
                writer.end_array();
              } else if constexpr (is_shown_path_field_v<decltype(f)>) {
                writer.key(f.key);
                if (f.part == std::remove_cvref_t<decltype(f)>::Part::text) {
                  writer.string(value.*(f.path.shown));
                } else {
                  writer.string(text::encode_entry_key(f.path.native(value)));
                }
              } else {
                const auto& member = value.*(f.member);
                if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
                  if (f.omit_if_absent && !member.has_value()) return;
                }
                writer.key(f.key);
                encode(writer, member);
              }
            }(),
            ...);
      },
      Record<T>::fields);
}

bool encode_path(JsonWriter& writer, const std::filesystem::path& path);

template <class U>
void encode_union(JsonWriter& writer, const U& value) {
  using V = variant_of<U>;
  const auto& variant = static_cast<const V&>(value);
  if constexpr (union_form<U>() == UnionForm::external) {
    std::visit(
        [&](const auto& alternative) {
          using Alt = std::remove_cvref_t<decltype(alternative)>;
          const std::string_view name = Union<U>::names[variant.index()];
          if constexpr (is_unit_alternative<Alt>) {
            writer.string(name);
          } else {
            writer.begin_object();
            writer.key(name);
            encode(writer, alternative);
            writer.end_object();
          }
        },
        variant);
    return;
  }
  writer.begin_object();
  writer.key(Union<U>::tag);
  writer.string(Union<U>::names[variant.index()]);
  std::visit(
      [&](const auto& alternative) {
        using Alt = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (!is_unit_alternative<Alt>) {
          if constexpr (union_form<U>() == UnionForm::internal) {
            encode_members(writer, alternative);
          } else {
            writer.key(union_content<U>());
            encode(writer, alternative);
          }
        }
      },
      variant);
  writer.end_object();
}

}  // namespace detail

template <class T>
void encode(JsonWriter& writer, const T& value) {
  if constexpr (CustomCodec<T>) {
    Codec<T>::encode(writer, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      writer.unsigned_integer(value);
    } else {
      writer.signed_integer(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    writer.floating(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    writer.value(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    detail::encode_path(writer, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.string(std::string_view(value));
  } else if constexpr (detail::is_optional_v<T>) {
    if (value.has_value()) {
      encode(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) encode(writer, element);
    writer.end_array();
  } else if constexpr (detail::is_string_map<T>::value) {
    // std::string orders by unsigned bytes, the order every map is written in.
    writer.begin_object();
    for (const auto& [key, element] : value) {
      writer.key(key);
      encode(writer, element);
    }
    writer.end_object();
  } else if constexpr (DeclaredEnum<T>) {
    const auto index = static_cast<std::size_t>(value);
    if (index >= Enum<T>::names.size()) {
      writer.fail("enumeration value out of range");
      writer.null();
      return;
    }
    writer.string(Enum<T>::names[index]);
  } else if constexpr (DeclaredUnion<T>) {
    detail::encode_union(writer, value);
  } else if constexpr (DeclaredRecord<T>) {
    writer.begin_object();
    detail::encode_members(writer, value);
    writer.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON declaration for this type");
  }
}

// ---------------------------------------------------------------------------
// Enumerations outside JSON

template <DeclaredEnum E>
[[nodiscard]] constexpr std::string_view enum_name(E value) {
  return Enum<E>::names[static_cast<std::size_t>(value)];
}

template <DeclaredEnum E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < Enum<E>::names.size(); ++i) {
    if (Enum<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The text of a value in log lines: its declared log name, or its name with a
// capital first letter. Never the JSON spelling.
template <DeclaredEnum E>
[[nodiscard]] std::string enum_log_text(E value) {
  const auto index = static_cast<std::size_t>(value);
  if constexpr (requires { Enum<E>::log_names; }) {
    return std::string(Enum<E>::log_names[index]);
  } else {
    return detail::capitalised(Enum<E>::names[index]);
  }
}

// "[", the log texts separated by ", ", "]"; "[]" when empty.
template <DeclaredEnum E>
void append_enum_log_list(std::string& out, std::span<const E> values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(enum_log_text(values[i]));
  }
  out.push_back(']');
}

// ---------------------------------------------------------------------------
// Whole-text and whole-value entry points without <expected> (see codec.h).

template <class T>
bool read_text_into(std::string_view text, T& out, ReadError& error) {
  Document document;
  if (!parse_document(text, document, error)) return false;
  return decode(Val{&document, 0, Source::text}, out, error);
}

template <class T>
bool read_value_into(const nlohmann::json& value, T& out, ReadError& error) {
  Document document;
  if (!document_from_value(value, document, error)) return false;
  return decode(Val{&document, 0, Source::value}, out, error);
}

// Appends the value's text; on failure returns false with the writer's message.
template <class T>
bool write_into(std::string& out, const T& value, Layout layout, std::string& error) {
  JsonWriter writer(out, layout);
  encode(writer, value);
  if (writer.failed()) {
    error = writer.error();
    return false;
  }
  return true;
}

}  // namespace quillmere::base::json
