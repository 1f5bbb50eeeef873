#include "core/shared/toml/record_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quillmere::core::shared::toml::reader {

namespace {

Fault make(std::string message) { return Fault{std::move(message), std::nullopt, {}}; }

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Table entries in the order they stand in the document (the parser keeps them sorted by key).
std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries_in_document_order(const ::toml::table& table) {
  std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

std::string length_text(std::string_view prefix, std::size_t count) {
  return fmt::format("{} with {} element{}", prefix, count, count == 1 ? "" : "s");
}

Status read_entries(const std::vector<std::pair<const ::toml::key*, const ::toml::node*>>& entries,
                    const ::toml::node& whole, const RecordShape& shape, Context& context) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : entries) {
    const std::string_view name = key->str();
    auto field = std::find_if(shape.fields.begin(), shape.fields.end(), [&](const Field& f) { return f.key == name; });
    if (field == shape.fields.end()) {
      if (!shape.refuse_unknown_keys) continue;
      std::vector<std::string_view> names;
      for (const auto& f : shape.fields) names.push_back(f.key);
      Fault fault = make(fmt::format("unknown field `{}`, expected {}", name, names_text(names)));
      if (context.buffered == 0) fault.span = span_of(key->source());
      return fault;
    }
    const auto index = static_cast<std::size_t>(field - shape.fields.begin());
    if (seen[index]) {
      Fault fault = make(fmt::format("duplicate field `{}`", name));
      if (context.buffered == 0) fault.span = span_of(key->source());
      return fault;
    }
    seen[index] = true;
    if (auto fault = field->read(*value, context)) {
      fault->keys.insert(fault->keys.begin(), std::string(name));
      locate(*fault, *value, context);
      return fault;
    }
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == Presence::required) {
      Fault fault = make(fmt::format("missing field `{}`", shape.fields[i].key));
      locate(fault, whole, context);
      return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

TomlSpan span_of(const ::toml::source_region& region) {
  TomlSpan span;
  span.begin_line = std::max<std::uint32_t>(1, region.begin.line);
  span.begin_column = std::max<std::uint32_t>(1, region.begin.column);
  span.end_line = std::max<std::uint32_t>(span.begin_line, region.end.line);
  span.end_column = region.end.line == 0 ? span.begin_column : std::max<std::uint32_t>(1, region.end.column);
  return span;
}

void locate(Fault& fault, const ::toml::node& node, const Context& context) {
  if (fault.span || context.buffered > 0) return;
  fault.span = span_of(node.source());
}

std::string found_text(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      return "string " + quoted_text(node.as_string()->get());
    case ::toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case ::toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case ::toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case ::toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables, and date-times, which reach readers as one-entry tables
  }
}

std::string names_text(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

Fault wrong_type(const ::toml::node& node, std::string_view expected, const Context& context) {
  Fault fault = make(fmt::format("invalid type: {}, expected {}", found_text(node), expected));
  locate(fault, node, context);
  return fault;
}

Status read_string(const ::toml::node& node, std::string& out, const Context& context) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return std::nullopt;
  }
  return wrong_type(node, "a string", context);
}

Status read_bool(const ::toml::node& node, bool& out, const Context& context) {
  if (const auto* b = node.as_boolean()) {
    out = b->get();
    return std::nullopt;
  }
  return wrong_type(node, "a boolean", context);
}

Status read_u32(const ::toml::node& node, std::uint32_t& out, const Context& context) {
  const auto* i = node.as_integer();
  if (i == nullptr) return wrong_type(node, "u32", context);
  const std::int64_t value = i->get();
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    Fault fault = make(fmt::format("invalid value: integer `{}`, expected u32", value));
    locate(fault, node, context);
    return fault;
  }
  out = static_cast<std::uint32_t>(value);
  return std::nullopt;
}

Status read_u64(const ::toml::node& node, std::uint64_t& out, std::string_view type_name, const Context& context) {
  const auto* i = node.as_integer();
  if (i == nullptr) return wrong_type(node, type_name, context);
  const std::int64_t value = i->get();
  if (value < 0) {
    Fault fault = make(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
    locate(fault, node, context);
    return fault;
  }
  out = static_cast<std::uint64_t>(value);
  return std::nullopt;
}

Status read_list(const ::toml::node& node, const Context& context,
                 const std::function<Status(const ::toml::node&)>& element) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, "a sequence", context);
  for (const auto& item : *array) {
    if (auto fault = element(item)) {
      locate(*fault, item, context);
      return fault;
    }
  }
  return std::nullopt;
}

Status read_string_list(const ::toml::node& node, std::vector<std::string>& out, const Context& context) {
  out.clear();
  return read_list(node, context, [&](const ::toml::node& item) -> Status {
    std::string value;
    if (auto fault = read_string(item, value, context)) return fault;
    out.push_back(std::move(value));
    return std::nullopt;
  });
}

Status read_enum_index(const ::toml::node& node, std::string_view enum_name, std::span<const std::string_view> names,
                       std::size_t& index, const Context& context) {
  auto unknown = [&](std::string_view value) {
    return make(fmt::format("unknown variant `{}`, expected {}", value, names_text(names)));
  };
  auto find = [&](std::string_view value) -> bool {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value) {
        index = i;
        return true;
      }
    }
    return false;
  };
  Status fault;
  if (const auto* s = node.as_string()) {
    if (!find(s->get())) fault = unknown(s->get());
  } else if (const auto* t = node.as_table()) {
    if (t->empty()) {
      fault = make("wanted exactly 1 element, found 0 elements");
    } else if (t->size() > 1) {
      fault = make("wanted exactly 1 element, more than 1 element");
    } else {
      const auto entry = t->begin();
      const auto& key = entry->first;
      const auto& value = entry->second;
      if (!find(key.str())) {
        fault = unknown(key.str());
      } else if (const auto* inner = value.as_table()) {
        if (!inner->empty()) fault = make("expected empty table");
      } else if (const auto* array = value.as_array()) {
        if (!array->empty()) fault = make("expected empty array");
      } else {
        static constexpr std::string_view kinds[] = {"",      "",        "",         "string",   "integer",
                                                     "float", "boolean", "datetime", "datetime", "datetime"};
        const auto type = static_cast<std::size_t>(value.type());
        fault = make(fmt::format("expected table, found {}", type < std::size(kinds) ? kinds[type] : "datetime"));
      }
    }
  } else if (node.is_date() || node.is_time() || node.is_date_time()) {
    fault = make("wanted string or table");
  } else {
    fault = make("wanted string or table");
  }
  (void)enum_name;
  if (fault) locate(*fault, node, context);
  return fault;
}

Status read_record(const ::toml::node& node, const RecordShape& shape, Context& context) {
  if (const auto* table = node.as_table()) {
    return read_entries(entries_in_document_order(*table), node, shape, context);
  }
  if (const auto* array = node.as_array()) {
    std::size_t i = 0;
    for (; i < shape.fields.size() && i < array->size(); ++i) {
      if (auto fault = shape.fields[i].read(*array->get(i), context)) {
        locate(*fault, *array->get(i), context);
        return fault;
      }
    }
    for (; i < shape.fields.size(); ++i) {
      if (shape.fields[i].presence != Presence::defaulted) {
        Fault fault = make(fmt::format("invalid length {}, expected {}", i,
                                       length_text(fmt::format("struct {}", shape.name), shape.fields.size())));
        locate(fault, node, context);
        return fault;
      }
    }
    return std::nullopt;  // elements beyond the last field are dropped
  }
  return wrong_type(node, fmt::format("struct {}", shape.name), context);
}

Status read_tagged(const ::toml::node& node, const UnionShape& shape, std::size_t& variant, const VariantFields& fields,
                   Context& context) {
  auto read_tag = [&](const ::toml::node& tag) -> Status {
    const auto* s = tag.as_string();
    if (s == nullptr) return wrong_type(tag, "variant identifier", context);
    for (std::size_t i = 0; i < shape.kinds.size(); ++i) {
      if (shape.kinds[i] == s->get()) {
        variant = i;
        return std::nullopt;
      }
    }
    Fault fault = make(fmt::format("unknown variant `{}`, expected {}", s->get(), names_text(shape.kinds)));
    locate(fault, tag, context);
    return fault;
  };
  auto missing_kind = [&]() {
    Fault fault = make("missing field `kind`");
    locate(fault, node, context);
    return fault;
  };

  if (const auto* table = node.as_table()) {
    auto entries = entries_in_document_order(*table);
    const ::toml::node* tag = nullptr;
    std::vector<std::pair<const ::toml::key*, const ::toml::node*>> body;
    for (const auto& entry : entries) {
      if (entry.first->str() == "kind") {
        tag = entry.second;
      } else {
        body.push_back(entry);
      }
    }
    if (tag == nullptr) return missing_kind();
    if (auto fault = read_tag(*tag)) {
      fault->keys.insert(fault->keys.begin(), "kind");
      return fault;
    }
    const std::vector<Field> variant_fields = fields(variant);
    if (variant_fields.empty()) return std::nullopt;  // a variant without data ignores the rest
    const std::string name = fmt::format("variant {}::{}", shape.name, shape.variant_names[variant]);
    RecordShape body_shape{name, variant_fields, true};
    ++context.buffered;
    Status fault = read_entries(body, node, body_shape, context);
    --context.buffered;
    if (fault) locate(*fault, node, context);
    return fault;
  }
  if (const auto* array = node.as_array()) {
    if (array->empty()) return missing_kind();
    if (auto fault = read_tag(*array->get(0))) return fault;
    const std::vector<Field> variant_fields = fields(variant);
    const std::size_t given = array->size() - 1;
    Status fault;
    if (given < variant_fields.size()) {
      if (variant_fields.empty()) {
        fault = make(fmt::format("invalid length {}, expected 0 elements in sequence", given));
      } else {
        fault =
            make(fmt::format("invalid length {}, expected {}", given,
                             length_text(fmt::format("struct variant {}::{}", shape.name, shape.variant_names[variant]),
                                         variant_fields.size())));
      }
    } else if (given > variant_fields.size()) {
      const std::size_t n = variant_fields.size();
      fault = make(fmt::format("invalid length {}, expected {} element{} in sequence", given, n, n == 1 ? "" : "s"));
    } else {
      ++context.buffered;
      for (std::size_t i = 0; i < variant_fields.size() && !fault; ++i) {
        fault = variant_fields[i].read(*array->get(i + 1), context);
      }
      --context.buffered;
    }
    if (fault) locate(*fault, node, context);
    return fault;
  }
  // A date-time reaches readers as a table of one reserved entry, which names no variant.
  if (node.is_date() || node.is_time() || node.is_date_time()) return missing_kind();
  return wrong_type(node, fmt::format("internally tagged enum {}", shape.name), context);
}

namespace {

// The parser's own nesting limit is far above ours; this walk applies ours.
Status check_nesting(const ::toml::node& node, std::size_t value_depth, std::size_t table_depth) {
  if (const auto* array = node.as_array()) {
    if (value_depth + 1 > kMaxValueNesting) {
      Fault fault = make("cannot recurse further; max recursion depth met");
      fault.span = span_of(node.source());
      return fault;
    }
    for (const auto& item : *array) {
      if (auto fault = check_nesting(item, value_depth + 1, table_depth)) return fault;
    }
  } else if (const auto* table = node.as_table()) {
    const bool inline_table = table->is_inline();
    if (inline_table && value_depth + 1 > kMaxValueNesting) {
      Fault fault = make("cannot recurse further; max recursion depth met");
      fault.span = span_of(node.source());
      return fault;
    }
    // A table `depth` levels down holds keys of depth + 1 parts.
    if (!inline_table && table_depth + 1 >= kMaxDottedKeyParts) {
      Fault fault = make("recursion limit");
      fault.span = span_of(node.source());
      return fault;
    }
    for (const auto& [key, value] : *table) {
      if (auto fault =
              check_nesting(value, inline_table ? value_depth + 1 : 0, inline_table ? table_depth : table_depth + 1)) {
        return fault;
      }
    }
  }
  return std::nullopt;
}

// The parser words three failures its own way; a reader of any document sees
// the same fixed texts for them, whatever parser sits below.
std::string parser_message(std::string_view description) {
  if (description.find("cannot redefine existing") != std::string_view::npos) return "duplicate key";
  if (description.find("is not representable in 64 bits") != std::string_view::npos) {
    return "integer number overflowed";
  }
  // Malformed floats fail on the grammar first; this one only comes from a value out of range.
  if (description.find("Error while parsing floating-point") != std::string_view::npos &&
      description.find("could not be interpreted as a value") != std::string_view::npos) {
    return "floating-point number overflowed";
  }
  return std::string(description);
}

}  // namespace

std::optional<TomlReadError> read_document(std::string_view text, const RecordShape& shape) {
  ::toml::table root;
  try {
    root = ::toml::parse(text);
  } catch (const ::toml::parse_error& error) {
    TomlReadError result{parser_message(error.description()), span_of(error.source()), std::string(text), {}};
    return result;
  }
  for (const auto& [key, value] : root) {
    if (auto fault = check_nesting(value, 0, 1)) {
      return TomlReadError{std::move(fault->message), fault->span, std::string(text), {}};
    }
  }
  Context context;
  if (auto fault = read_entries(entries_in_document_order(root), root, shape, context)) {
    if (!fault->span) fault->span = TomlSpan{};
    return TomlReadError{std::move(fault->message), fault->span, std::string(text), std::move(fault->keys)};
  }
  return std::nullopt;
}

}  // namespace quillmere::core::shared::toml::reader
