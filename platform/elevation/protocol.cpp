#include "platform/elevation/protocol.h"

#include <algorithm>
#include <utility>

#include "base/json/document.h"
#include "base/json/refusal_text.h"
#include "base/json/writer.h"

namespace quillmere::base::json {

namespace {

using elevation::LaunchCapability;
using elevation::LaunchRequest;
using elevation::UninstallRequest;

constexpr std::string_view kLaunchRequestName = "LaunchRequest";
constexpr std::string_view kCapabilityTag = "capability";
constexpr std::string_view kKindTag = "kind";

// A tag inside the rest of a record set aside while its own tag was found:
// its name, or its position among the names.
bool read_nested_tag(const Val& tag, std::span<const std::string_view> names, std::size_t& index, ReadError& error) {
  const Node& node = tag.node();
  if (node.kind == Kind::string) {
    const auto found = std::ranges::find(names, node.text);
    if (found != names.end()) {
      index = static_cast<std::size_t>(found - names.begin());
      return true;
    }
    return detail::fail_after(tag, error, unknown_variant_text(node.text, names));
  }
  if (node.kind == Kind::unsigned_integer) {
    if (node.number.u < names.size()) {
      index = static_cast<std::size_t>(node.number.u);
      return true;
    }
    return detail::fail_after(tag, error,
                              detail::invalid_value(node, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return detail::fail_after(tag, error, detail::invalid_type(node, "variant identifier"));
}

// The fields of an uninstall variant from the members left after both tags.
template <class Alt>
bool decode_uninstall_members(const Val& rest, std::uint32_t kind_entry, Alt& out, ReadError& error) {
  constexpr std::size_t n = detail::field_count<Alt>();
  const auto& keys = detail::kRecordKeys<Alt>;
  std::array<bool, n> seen{};
  const bool ok = rest.each([&](const Val& entry) {
    if (entry.index == kind_entry) return true;
    const std::string_view key = entry.node().key;
    if (key == kKindTag || key == kCapabilityTag) return detail::fail_before(entry, error, duplicate_field_text(key));
    const std::size_t i = detail::find_name(keys, key);
    if (i == n) return detail::fail_before(entry, error, unknown_field_text(key, keys));
    if (seen[i]) return detail::fail_before(entry, error, duplicate_field_text(key));
    seen[i] = true;
    return detail::visit_at(
        Record<Alt>::fields, i, [&](const auto& f) { return decode(entry, out.*(f.member), error); },
        std::make_index_sequence<n>());
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i]) return detail::fail_after(rest, error, missing_field_text(keys[i]));
  }
  return true;
}

// The fields of an uninstall variant from the array elements after both tags.
template <class Alt>
bool decode_uninstall_elements(const Val& rest, Alt& out, ReadError& error) {
  constexpr std::size_t n = detail::field_count<Alt>();
  const std::size_t given = rest.size() - 1;  // the kind tag is not a field
  if (given != n) {
    return detail::fail_after(
        rest, error,
        invalid_length_text(given, detail::struct_with_elements(Union<UninstallRequest>::name, Record<Alt>::name, n)));
  }
  std::size_t position = 0;
  bool first = true;
  return rest.each([&](const Val& element) {
    if (first) {
      first = false;
      return true;
    }
    const std::size_t i = position++;
    return detail::visit_at(
        Record<Alt>::fields, i, [&](const auto& f) { return decode(element, out.*(f.member), error); },
        std::make_index_sequence<n>());
  });
}

template <std::size_t I>
bool decode_uninstall_variant(const Val& rest, std::uint32_t kind_entry, UninstallRequest& out, ReadError& error) {
  using Alt = std::variant_alternative_t<I, UninstallRequest::variant>;
  Alt content{};
  const bool ok = rest.node().kind == Kind::object ? decode_uninstall_members(rest, kind_entry, content, error)
                                                   : decode_uninstall_elements(rest, content, error);
  if (!ok) return false;
  out.emplace<I>(std::move(content));
  return true;
}

// The rest of an uninstall launch request (everything but "capability") is an
// uninstall request tagged by "kind".
bool decode_uninstall(const Val& rest, UninstallRequest& out, ReadError& error) {
  const auto& names = Union<UninstallRequest>::names;
  Val tag;
  bool found = false;
  rest.each([&](const Val& entry) {
    if (rest.node().kind == Kind::object && entry.node().key != kKindTag) return true;
    tag = entry;
    found = true;
    return false;
  });
  if (!found) return detail::fail_after(rest, error, missing_field_text(kKindTag));
  std::size_t variant = 0;
  if (!read_nested_tag(tag, names, variant, error)) return false;
  switch (variant) {
    case 0:
      return decode_uninstall_variant<0>(rest, tag.index, out, error);
    case 1:
      return decode_uninstall_variant<1>(rest, tag.index, out, error);
    default:
      return decode_uninstall_variant<2>(rest, tag.index, out, error);
  }
}

template <std::size_t I>
bool decode_launch_variant(const Val& rest, LaunchRequest& out, ReadError& error) {
  using Alt = std::variant_alternative_t<I, LaunchRequest::variant>;
  Alt content{};
  if constexpr (std::is_same_v<Alt, UninstallRequest>) {
    if (!decode_uninstall(rest, content, error)) return false;
  } else {
    if (!detail::decode_record(rest, content, kLaunchRequestName, Record<Alt>::name, error)) return false;
  }
  out.emplace<I>(std::move(content));
  return true;
}

template <std::size_t... I>
bool decode_launch_at(std::size_t variant, const Val& rest, LaunchRequest& out, ReadError& error,
                      std::index_sequence<I...>) {
  bool result = false;
  (void)((variant == I ? (result = decode_launch_variant<I>(rest, out, error), true) : false) || ...);
  return result;
}

}  // namespace

bool Codec<elevation::HelperPath>::decode(const Val& v, elevation::HelperPath& out, ReadError& error) {
  std::string text;
  if (!detail::read_string(v, text, error)) return false;
  out.value = std::filesystem::path(std::move(text));
  return true;
}

void Codec<elevation::HelperPath>::encode(JsonWriter& writer, const elevation::HelperPath& path) {
  detail::encode_path(writer, path.value);
}

bool Codec<LaunchRequest>::decode(const Val& v, LaunchRequest& out, ReadError& error) {
  const auto& names = Enum<LaunchCapability>::names;
  const Kind kind = v.node().kind;
  if (kind != Kind::object && kind != Kind::array) {
    return detail::fail_after(v, error, detail::invalid_type(v.node(), "internally tagged enum LaunchRequest"));
  }
  Val tag;
  bool found = false;
  bool repeated = false;
  Val repeat;
  v.each([&](const Val& entry) {
    if (kind == Kind::object && entry.node().key != kCapabilityTag) return true;
    if (found) {
      repeated = true;
      repeat = entry;
      return false;
    }
    tag = entry;
    found = true;
    return kind == Kind::object;  // in an array only the first element is the tag
  });
  if (!found) return detail::fail_after(v, error, missing_field_text(kCapabilityTag));
  std::size_t variant = 0;
  if (!read_nested_tag(tag, names, variant, error)) return false;
  if (repeated) return detail::fail_before(repeat, error, duplicate_field_text(kCapabilityTag));
  const Val rest{v.doc, v.index, Source::buffered, tag.index};
  return decode_launch_at(variant, rest, out, error,
                          std::make_index_sequence<std::variant_size_v<LaunchRequest::variant>>());
}

void Codec<LaunchRequest>::encode(JsonWriter& writer, const LaunchRequest& request) {
  const auto& variant = static_cast<const LaunchRequest::variant&>(request);
  writer.begin_object();
  writer.key(kCapabilityTag);
  writer.string(Enum<LaunchCapability>::names[variant.index()]);
  std::visit(
      [&](const auto& alternative) {
        using Alt = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alt, UninstallRequest>) {
          const auto& inner = static_cast<const UninstallRequest::variant&>(alternative);
          writer.key(kKindTag);
          writer.string(Union<UninstallRequest>::names[inner.index()]);
          std::visit([&](const auto& body) { detail::encode_members(writer, body); }, inner);
        } else {
          detail::encode_members(writer, alternative);
        }
      },
      variant);
  writer.end_object();
}

}  // namespace quillmere::base::json

namespace quillmere::platform::elevation {

namespace {

IoFailure invalid_data(std::string message) { return {IoFailureKind::invalid_data, 0, std::move(message)}; }

template <class T>
bool write_text(const T& message, std::string& text, std::string& error) {
  text.clear();
  text.reserve(128);
  return base::json::write_into(text, message, base::json::Layout::compact, error);
}

bool send_line(LineTransport& connection, std::string text, IoFailure& failure) {
  if (text.size() >= kMaxLineBytes) {
    failure = invalid_data("message of " + std::to_string(text.size()) + " bytes is too long for one line");
    return false;
  }
  text.push_back('\n');
  std::string_view pending = text;
  while (!pending.empty()) {
    std::size_t sent = 0;
    std::uint32_t code = 0;
    if (!connection.send_some(pending, sent, code)) {
      failure = {IoFailureKind::socket, code, "send failed"};
      return false;
    }
    pending.remove_prefix(std::min(sent, pending.size()));
  }
  return true;
}

template <class T>
bool write_message(LineTransport& connection, const T& message, IoFailure& failure) {
  std::string text;
  std::string error;
  if (!write_text(message, text, error)) {
    failure = invalid_data(std::move(error));
    return false;
  }
  return send_line(connection, std::move(text), failure);
}

template <class T>
bool parse_line(std::string_view line, T& out, IoFailure& failure) {
  base::json::ReadError error;
  if (base::json::read_text_into(line, out, error)) return true;
  // Text that stops inside a value is a line the peer never finished.
  const bool unfinished = error.unexpected_end;
  failure = {unfinished ? IoFailureKind::unexpected_end : IoFailureKind::invalid_data, 0, error.display()};
  return false;
}

template <class T>
bool read_message(LineReader& reader, T& out, IoFailure& failure) {
  std::string line;
  if (!reader.read_line(line, failure)) return false;
  return parse_line(line, out, failure);
}

}  // namespace

bool LineReader::read_line(std::string& line, IoFailure& failure) {
  line.clear();
  while (true) {
    if (begin_ == end_) {
      std::size_t received = 0;
      std::uint32_t code = 0;
      if (!transport_->receive_some(std::span<char>(buffer_), received, code)) {
        failure = {IoFailureKind::socket, code, "receive failed"};
        return false;
      }
      if (received == 0) {
        failure = {IoFailureKind::unexpected_end, 0, "connection closed before the end of a line"};
        return false;
      }
      begin_ = 0;
      end_ = std::min(received, buffer_.size());
    }
    const std::string_view unread(buffer_.data() + begin_, end_ - begin_);
    const std::size_t feed = unread.find('\n');
    const std::size_t take = feed == std::string_view::npos ? unread.size() : feed + 1;
    if (line.size() + take > kMaxLineBytes) {
      failure = invalid_data("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      return false;
    }
    line.append(unread.substr(0, take));
    begin_ += take;
    if (feed != std::string_view::npos) return true;
  }
}

bool write_message_text(const ElevationRequest& request, std::string& text, std::string& error) {
  return write_text(request, text, error);
}
bool write_message_text(const ElevationResponse& response, std::string& text, std::string& error) {
  return write_text(response, text, error);
}

bool parse_request_line(std::string_view line, ElevationRequest& out, IoFailure& failure) {
  return parse_line(line, out, failure);
}
bool parse_response_line(std::string_view line, ElevationResponse& out, IoFailure& failure) {
  return parse_line(line, out, failure);
}

bool write_elevation_request(LineTransport& connection, const ElevationRequest& request, IoFailure& failure) {
  return write_message(connection, request, failure);
}
bool write_elevation_response(LineTransport& connection, const ElevationResponse& response, IoFailure& failure) {
  return write_message(connection, response, failure);
}
bool read_elevation_request(LineReader& reader, ElevationRequest& out, IoFailure& failure) {
  return read_message(reader, out, failure);
}
bool read_elevation_response(LineReader& reader, ElevationResponse& out, IoFailure& failure) {
  return read_message(reader, out, failure);
}

LaunchCapability capability_of(const LaunchRequest& request) {
  return static_cast<LaunchCapability>(static_cast<const LaunchRequest::variant&>(request).index());
}

}  // namespace quillmere::platform::elevation
