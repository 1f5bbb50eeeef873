#pragma once

// Reading a parsed TOML tree into typed records, with the refusal texts every
// embedded document shares. Only the sources of document readers include this
// header: it pulls in the TOML parser.
//
// A record is read from a table (its entries in document order) or from an
// array (its fields by position). A tagged union is a table whose "kind" entry
// names the variant, or an array whose first element does. Faults carry the
// span of the key or value they concern; inside a union's body, whose entries
// are read after the union's table was walked, they take the union's span.

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/shared/toml/toml_read_error.h"

namespace quillmere::core::shared::toml::reader {

struct Fault {
  std::string message;
  std::optional<TomlSpan> span;
  std::vector<std::string> keys;  // outermost first
};
// No value: the read succeeded.
using Status = std::optional<Fault>;

struct Context {
  // Above 0 while a union's body is read: faults get the union's span.
  int buffered = 0;
};

[[nodiscard]] TomlSpan span_of(const ::toml::source_region& region);
// Gives the fault the node's span unless it has one or a union body is being read.
void locate(Fault& fault, const ::toml::node& node, const Context& context);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "sequence", "map".
[[nodiscard]] std::string found_text(const ::toml::node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string names_text(std::span<const std::string_view> names);
[[nodiscard]] Fault wrong_type(const ::toml::node& node, std::string_view expected, const Context& context);

[[nodiscard]] Status read_string(const ::toml::node& node, std::string& out, const Context& context);
[[nodiscard]] Status read_bool(const ::toml::node& node, bool& out, const Context& context);
[[nodiscard]] Status read_u32(const ::toml::node& node, std::uint32_t& out, const Context& context);
// `type_name` is the expectation of a negative value: "u64" or "usize".
[[nodiscard]] Status read_u64(const ::toml::node& node, std::uint64_t& out, std::string_view type_name,
                              const Context& context);
[[nodiscard]] Status read_string_list(const ::toml::node& node, std::vector<std::string>& out, const Context& context);
// A list whose elements are read by `element` in order.
[[nodiscard]] Status read_list(const ::toml::node& node, const Context& context,
                               const std::function<Status(const ::toml::node&)>& element);

// An enumeration name: a string holding one of `names` exactly, or a table of
// one entry named so whose value is empty.
[[nodiscard]] Status read_enum_index(const ::toml::node& node, std::string_view enum_name,
                                     std::span<const std::string_view> names, std::size_t& index,
                                     const Context& context);
template <base::json::DeclaredEnum E>
[[nodiscard]] Status read_enum(const ::toml::node& node, E& out, const Context& context) {
  std::size_t index = 0;
  const auto& names = base::json::Enum<E>::names;
  if (auto fault =
          read_enum_index(node, base::json::Enum<E>::name, std::span(names.data(), names.size()), index, context)) {
    return fault;
  }
  out = static_cast<E>(index);
  return std::nullopt;
}

enum class Presence : std::uint8_t {
  required,
  // Absent: the output keeps its initial value.
  defaulted,
  // Absent in a table: no value. Required in the array form.
  optional,
};

struct Field {
  std::string_view key;
  Presence presence = Presence::required;
  std::function<Status(const ::toml::node&, Context&)> read;
};

struct RecordShape {
  std::string_view name;  // "struct <name>" in refusals
  std::span<const Field> fields;
  bool refuse_unknown_keys = true;
};

// A record from a table or an array; any other value is refused as the wrong type.
[[nodiscard]] Status read_record(const ::toml::node& node, const RecordShape& shape, Context& context);

// The fields of a union's variant; an empty list is a variant without data.
using VariantFields = std::function<std::vector<Field>(std::size_t variant)>;
struct UnionShape {
  std::string_view name;                            // "internally tagged enum <name>"
  std::span<const std::string_view> kinds;          // the names written after "kind"
  std::span<const std::string_view> variant_names;  // "struct variant <name>::<variant>"
};
// Reads the tag into `variant` and the body through `fields(variant)`.
[[nodiscard]] Status read_tagged(const ::toml::node& node, const UnionShape& shape, std::size_t& variant,
                                 const VariantFields& fields, Context& context);

// Parses a whole document and reads its top-level table into a record. Faults
// of the parser carry its own message; the nesting limits are checked here.
[[nodiscard]] std::optional<TomlReadError> read_document(std::string_view text, const RecordShape& shape);

inline constexpr std::size_t kMaxValueNesting = 80;
inline constexpr std::size_t kMaxDottedKeyParts = 80;

}  // namespace quillmere::core::shared::toml::reader
