#include "base/json/record.h"

#include <nlohmann/json.hpp>

#include "base/json/refusal_text.h"
#include "base/text/utf8_text.h"

namespace quillmere::base::json::detail {

namespace {

std::string count_text(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The position of `name` among `names`; false when it is none of them.
bool find_variant(std::span<const std::string_view> names, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

// An enumeration or externally tagged value that is neither a name nor a one-key object.
bool refuse_variant_form(const Val& v, ReadError& error) {
  // Read straight from text, it is not an enumeration at all.
  if (v.source == Source::text) return fail_inside(v, error, "expected value");
  if (v.node().kind == Kind::object) return fail_after(v, error, invalid_value(v.node(), "map with a single key"));
  return fail_after(v, error, invalid_type(v.node(), "string or map"));
}

bool read_tag(const Val& tag, std::span<const std::string_view> names, std::size_t& index, ReadError& error) {
  const Node& node = tag.node();
  if (node.kind == Kind::string) {
    if (find_variant(names, node.text, index)) return true;
    return fail_after(tag, error, unknown_variant_text(node.text, names));
  }
  // Only a tag inside content that was buffered whole may name its variant by position.
  if (node.kind == Kind::unsigned_integer && tag.source == Source::buffered) {
    if (node.number.u < names.size()) {
      index = static_cast<std::size_t>(node.number.u);
      return true;
    }
    return fail_after(tag, error, invalid_value(node, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return fail_after(tag, error, invalid_type(node, "variant identifier"));
}

}  // namespace

std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::null:
      return found_null();
    case Kind::boolean:
      return found_boolean(node.boolean);
    case Kind::unsigned_integer:
      return found_unsigned(node.number.u);
    case Kind::signed_integer:
      return found_signed(node.number.i);
    case Kind::floating:
      return found_float(node.number.f);
    case Kind::string:
      return found_string(node.text);
    case Kind::array:
      return found_sequence();
    case Kind::object:
      return found_map();
  }
  return found_null();
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}

std::string invalid_value(const Node& found, std::string_view expected) {
  return invalid_value_text(describe(found), expected);
}

std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string struct_expectation(std::string_view owner, std::string_view name) {
  if (owner.empty()) return "struct " + std::string(name);
  return "struct variant " + std::string(owner) + "::" + std::string(name);
}

std::string struct_with_elements(std::string_view owner, std::string_view name, std::size_t fields) {
  return struct_expectation(owner, name) + " with " + count_text(fields, "element", "elements");
}

namespace {

// In text, the position is the given offset of the source.
bool fail_at(const Val& at, ReadError& error, std::string message, std::size_t offset) {
  error.message = std::move(message);
  error.line = 0;
  error.column = 0;
  if (at.source == Source::text) at.doc->locate(error, offset);
  return false;
}

}  // namespace

bool fail_after(const Val& at, ReadError& error, std::string message) {
  return fail_at(at, error, std::move(message), at.node().end);
}

bool fail_before(const Val& at, ReadError& error, std::string message) {
  return fail_at(at, error, std::move(message), at.node().begin);
}

bool fail_inside(const Val& at, ReadError& error, std::string message) {
  return fail_at(at, error, std::move(message), at.node().begin + 1);
}

bool expect_kind(const Val& v, Kind kind, std::string_view expected, ReadError& error) {
  if (v.node().kind == kind) return true;
  return fail_after(v, error, invalid_type(v.node(), expected));
}

bool read_bool(const Val& v, bool& out, ReadError& error) {
  if (!expect_kind(v, Kind::boolean, "a boolean", error)) return false;
  out = v.node().boolean;
  return true;
}

bool read_string(const Val& v, std::string& out, ReadError& error) {
  if (!expect_kind(v, Kind::string, "a string", error)) return false;
  out.assign(v.node().text);
  return true;
}

bool read_unsigned(const Val& v, std::uint64_t max, std::string_view expected, std::uint64_t& out, ReadError& error) {
  const Node& node = v.node();
  if (node.kind == Kind::unsigned_integer) {
    if (node.number.u > max) return fail_after(v, error, invalid_value(node, expected));
    out = node.number.u;
    return true;
  }
  if (node.kind == Kind::signed_integer) return fail_after(v, error, invalid_value(node, expected));
  return fail_after(v, error, invalid_type(node, expected));
}

bool read_signed(const Val& v, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out,
                 ReadError& error) {
  const Node& node = v.node();
  if (node.kind == Kind::unsigned_integer) {
    if (node.number.u > static_cast<std::uint64_t>(max)) return fail_after(v, error, invalid_value(node, expected));
    out = static_cast<std::int64_t>(node.number.u);
    return true;
  }
  if (node.kind == Kind::signed_integer) {
    if (node.number.i < min || node.number.i > max) return fail_after(v, error, invalid_value(node, expected));
    out = node.number.i;
    return true;
  }
  return fail_after(v, error, invalid_type(node, expected));
}

bool read_double(const Val& v, double& out, ReadError& error) {
  const Node& node = v.node();
  switch (node.kind) {
    case Kind::unsigned_integer:
      out = static_cast<double>(node.number.u);
      return true;
    case Kind::signed_integer:
      out = static_cast<double>(node.number.i);
      return true;
    case Kind::floating:
      out = node.number.f;
      return true;
    default:
      return fail_after(v, error, invalid_type(node, "f64"));
  }
}

bool read_any(const Val& v, nlohmann::json& out, ReadError& error) {
  // A value taken whole keeps one entry per key, the later one.
  return value_from_document(*v.doc, v.index, out, error, DuplicateKeys::last_wins);
}

bool read_enum_index(const Val& v, std::span<const std::string_view> names, std::size_t& index, ReadError& error) {
  const Node& node = v.node();
  if (node.kind == Kind::string) {
    if (find_variant(names, node.text, index)) return true;
    return fail_after(v, error, unknown_variant_text(node.text, names));
  }
  if (node.kind == Kind::object && v.size() == 1) {
    return v.each([&](const Val& entry) {
      const std::string_view key = entry.node().key;
      if (!find_variant(names, key, index)) return fail_before(entry, error, unknown_variant_text(key, names));
      if (!is_unit_content(entry)) return fail_after(entry, error, invalid_type(entry.node(), "unit"));
      return true;
    });
  }
  return refuse_variant_form(v, error);
}

bool read_enum_index_or_position(const Val& v, std::span<const std::string_view> names, std::size_t& index,
                                 ReadError& error) {
  const Node& node = v.node();
  if (node.kind != Kind::unsigned_integer) return read_enum_index(v, names, index, error);
  if (node.number.u >= names.size()) {
    return fail_after(v, error, invalid_value(node, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  index = static_cast<std::size_t>(node.number.u);
  return true;
}

bool refuse_extra_elements(const Val& record, const Val& first_extra, std::size_t fields, ReadError& error) {
  switch (record.source) {
    case Source::text:
      return fail_inside(first_extra, error, "trailing characters");
    case Source::value:
      return fail_after(record, error, invalid_length_text(record.size(), "fewer elements in array"));
    case Source::buffered:
      return fail_after(
          record, error,
          invalid_length_text(record.size(), count_text(fields, "element in sequence", "elements in sequence")));
  }
  return false;
}

bool split_internal_tag(const Val& v, std::string_view union_name, std::string_view tag,
                        std::span<const std::string_view> names, TagSplit& split, ReadError& error) {
  const Node& node = v.node();
  if (node.kind == Kind::object) {
    // The tag is read where it stands; a second tag member is refused whatever it holds, as it
    // would otherwise reach the variant's reader as one of its own keys, or be passed over.
    Val tag_value;
    bool found = false;
    const bool ok = v.each([&](const Val& entry) {
      if (entry.node().key != tag) return true;
      if (found) return fail_before(entry, error, duplicate_field_text(tag));
      tag_value = entry;
      found = true;
      return read_tag(tag_value, names, split.variant, error);
    });
    if (!ok) return false;
    if (!found) return fail_after(v, error, missing_field_text(tag));
    split.rest = Val{v.doc, v.index, Source::buffered, tag_value.index};
    return true;
  }
  if (node.kind == Kind::array) {
    if (v.size() == 0) return fail_after(v, error, missing_field_text(tag));
    const Val first{v.doc, v.index + 1, v.source};
    if (!read_tag(first, names, split.variant, error)) return false;
    split.rest = Val{v.doc, v.index, Source::buffered, first.index};
    return true;
  }
  return fail_after(v, error, invalid_type(node, "internally tagged enum " + std::string(union_name)));
}

std::string adjacent_expectation(std::string_view union_name) {
  return "adjacently tagged enum " + std::string(union_name);
}

bool read_adjacent_union(const Val& v, std::string_view union_name, std::string_view tag, std::string_view content,
                         std::span<const std::string_view> names, UnknownKeys unknown_keys,
                         const std::function<bool(const TagSplit&)>& read_content, ReadError& error) {
  const Node& node = v.node();
  TagSplit split;
  if (node.kind == Kind::object) {
    const std::array<std::string_view, 2> keys{tag, content};
    bool has_tag = false;
    bool has_content = false;
    bool content_read = false;
    Val set_aside;
    const auto read_now = [&](const Val& rest) {
      split.rest = rest;
      split.has_content = true;
      content_read = true;
      return read_content(split);
    };
    // Each key is read where it stands, so a wrong tag or content is refused before anything after it.
    const bool ok = v.each([&](const Val& entry) {
      const std::string_view key = entry.node().key;
      if (key == tag) {
        if (has_tag) return fail_before(entry, error, duplicate_field_text(key));
        has_tag = true;
        if (!read_enum_index(entry, names, split.variant, error)) return false;
        return has_content ? read_now(set_aside) : true;
      }
      if (key == content) {
        if (has_content) return fail_before(entry, error, duplicate_field_text(key));
        has_content = true;
        if (has_tag) return read_now(entry);
        set_aside = Val{entry.doc, entry.index, Source::buffered};
        return true;
      }
      if (unknown_keys == UnknownKeys::skip) return true;
      return fail_before(entry, error, unknown_field_text(key, keys));
    });
    if (!ok) return false;
    if (!has_tag) return fail_after(v, error, missing_field_text(tag));
    if (content_read) return true;
    split.rest = v;
    return read_content(split);
  }
  if (node.kind == Kind::array) {
    const std::size_t count = v.size();
    if (count == 0) return fail_after(v, error, invalid_length_text(0, adjacent_expectation(union_name)));
    const Val first{v.doc, v.index + 1, v.source};
    // Given by position, the tag is a name alone: the one-key form is the object form's.
    if (first.node().kind != Kind::string) {
      return fail_after(first, error, invalid_type(first.node(), "variant identifier"));
    }
    if (!read_enum_index(first, names, split.variant, error)) return false;
    split.from_array = true;
    split.has_content = count >= 2;
    split.rest = split.has_content ? Val{v.doc, first.node().next, v.source} : v;
    if (!read_content(split)) return false;
    // Like a record's array form, the content is read before extra elements are refused.
    if (count > 2) return refuse_extra_elements(v, Val{v.doc, split.rest.node().next, v.source}, 2, error);
    return true;
  }
  return fail_after(v, error, invalid_type(node, adjacent_expectation(union_name)));
}

bool is_unit_content(const Val& v) {
  const Node& node = v.node();
  return node.kind == Kind::null || (v.source == Source::buffered && node.kind == Kind::object && node.count == 0);
}

bool split_external_tag(const Val& v, std::span<const std::string_view> names, TagSplit& split, ReadError& error) {
  const Node& node = v.node();
  if (node.kind == Kind::string) {
    split.has_content = false;
    split.rest = v;
    return read_tag(v, names, split.variant, error);
  }
  if (node.kind == Kind::object && v.size() == 1) {
    const Val entry{v.doc, v.index + 1, v.source};
    const std::string_view key = entry.node().key;
    if (!find_variant(names, key, split.variant)) return fail_before(entry, error, unknown_variant_text(key, names));
    split.rest = entry;
    split.has_content = true;
    return true;
  }
  return refuse_variant_form(v, error);
}

bool encode_path(JsonWriter& writer, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!base::text::is_valid_utf8(text)) {
    writer.null();
    return writer.fail("path contains invalid UTF-8 characters");
  }
  writer.string(text);
  return true;
}

}  // namespace quillmere::base::json::detail

namespace quillmere::base::json {

bool refuse_invalid_value(const Val& v, ReadError& error, std::string_view expected) {
  return detail::fail_after(v, error, detail::invalid_value(v.node(), expected));
}

}  // namespace quillmere::base::json
