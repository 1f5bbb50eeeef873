#pragma once

// TypeScript for the JSON form of declared records, enumerations and unions:
// the shapes the record kernel reads and writes, named after the declarations.

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace quillmere::tools::command_contract {

namespace json = base::json;

// Reading: what the back end accepts (an optional key may be left out). Writing: what it sends.
enum class Direction { reading, writing };

class TypeScriptTypes {
 public:
  // The type expression of T, declaring every named type it uses.
  template <class T>
  std::string type(Direction direction) {
    if constexpr (json::CustomCodec<T> && json::DeclaredEnum<T>) {
      return enumeration<T>();
    } else if constexpr (json::CustomCodec<T>) {
      return "unknown";  // a hand-written codec says nothing about its shape
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return "null";
    } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
      return "unknown";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
      return "string";
    } else if constexpr (json::detail::is_optional_v<T>) {
      return type<typename T::value_type>(direction) + " | null";
    } else if constexpr (json::detail::is_vector<T>::value) {
      return element(type<typename T::value_type>(direction)) + "[]";
    } else if constexpr (json::detail::is_string_map<T>::value) {
      return "Record<string, " + type<typename T::mapped_type>(direction) + ">";
    } else if constexpr (json::DeclaredEnum<T>) {
      return enumeration<T>();
    } else if constexpr (json::DeclaredUnion<T>) {
      return union_type<T>(direction);
    } else if constexpr (json::DeclaredRecord<T>) {
      return record<T>(direction);
    } else {
      static_assert(sizeof(T) == 0, "no JSON declaration for this type");
      return {};
    }
  }

  // The members of a record as an object type's body, in the given direction.
  template <class T>
  std::string members(Direction direction, std::string_view indent) {
    std::string out;
    json::apply_fields(
        [&](const auto&... f) {
          (
              [&] {
                using M = member_type<T, std::remove_cvref_t<decltype(f)>>;
                const bool may_be_absent =
                    direction == Direction::reading ? f.presence != json::Presence::required : f.omit_if_absent;
                out +=
                    std::string(indent) + property(f.key) + (may_be_absent ? "?: " : ": ") + type<M>(direction) + "\n";
              }(),
              ...);
        },
        json::Record<T>::fields);
    return out;
  }

  // The declarations, in the order they were first needed.
  [[nodiscard]] std::string declarations() const {
    std::string out;
    for (const auto& declaration : order_) out += declaration.text + "\n";
    return out;
  }

  // Takes the declarations of `later`, built apart from the same table's later entries, as if it
  // had gone on from here: those of a name this one already has are dropped (the types they
  // need were declared with it), two types of one name are refused.
  void append(const TypeScriptTypes& later) {
    for (const auto& declaration : later.order_) {
      const auto known = owners_.find(declaration.owner);
      if (known == owners_.end()) {
        order_.push_back(declaration);
      } else if (known->second != declaration.type) {
        throw std::runtime_error("two declarations are named " + declaration.owner.first);
      }
    }
    owners_.insert(later.owners_.begin(), later.owners_.end());
  }

 private:
  // A shown path's text and key are both strings; any other field is its member's type.
  template <class T, class F>
  struct member_type_of {
    using type = std::remove_cvref_t<decltype(std::declval<T&>().*(std::declval<F>().member))>;
  };
  template <class T, class C>
  struct member_type_of<T, json::ShownPathField<C>> {
    using type = std::string;
  };
  template <class T, class C>
  struct member_type_of<T, json::ShownPathListField<C>> {
    using type = std::vector<std::string>;
  };
  template <class T, class F>
  using member_type = typename member_type_of<T, F>::type;

  static std::string element(const std::string& type) {
    return type.find(' ') == std::string::npos ? type : "(" + type + ")";
  }

  static std::string property(std::string_view key) {
    bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (const char c : key) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    return plain ? std::string(key) : quoted(key);
  }

  static std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }

  // A declared name and whether it is the reading form of a record.
  using Owner = std::pair<std::string, bool>;

  struct Declaration {
    Owner owner;
    std::type_index type;
    std::string text;
  };

  template <class T>
  static Owner owner(const std::string& name, Direction direction) {
    return {name, direction == Direction::reading && !std::is_enum_v<T>};
  }

  // Claims `name` for T; false when T already has it. Two types of one name are refused.
  template <class T>
  bool claim(const std::string& name, Direction direction) {
    const auto [it, inserted] = owners_.emplace(owner<T>(name, direction), std::type_index(typeid(T)));
    if (!inserted && it->second != std::type_index(typeid(T))) {
      throw std::runtime_error("two declarations are named " + name);
    }
    return inserted;
  }

  // Adds a declaration of T under `name` (its text may be filled in later) and answers its place.
  template <class T>
  std::size_t declare(const std::string& name, Direction direction, std::string text = {}) {
    order_.push_back({owner<T>(name, direction), std::type_index(typeid(T)), std::move(text)});
    return order_.size() - 1;
  }

  // A record read from the page is named with "Input" when it is nested in the arguments.
  static std::string named(std::string_view name, Direction direction) {
    return std::string(name) + (direction == Direction::reading ? "Input" : "");
  }

  template <class E>
  std::string enumeration() {
    std::string values;
    for (const auto name : json::Enum<E>::names) values += (values.empty() ? "" : " | ") + quoted(name);
    if constexpr (requires { json::Enum<E>::name; }) {
      const std::string name(json::Enum<E>::name);
      if (claim<E>(name, Direction::writing)) {
        std::string list;
        for (const auto value : json::Enum<E>::names) list += (list.empty() ? "" : ", ") + quoted(value);
        declare<E>(name, Direction::writing, "export type " + name + " = " + values + "\n");
        declare<E>(name, Direction::writing,
                   "export const " + name + "Values = [" + list + "] as const satisfies readonly " + name + "[]\n");
      }
      return name;
    } else {
      return values;
    }
  }

  template <class T>
  std::string record(Direction direction) {
    const std::string name = named(json::Record<T>::name, direction);
    if (claim<T>(name, direction)) {
      // nested declarations come after; this keeps the outer one first
      const std::size_t slot = declare<T>(name, direction);
      order_[slot].text = "export interface " + name + " {\n" + members<T>(direction, "  ") + "}\n";
    }
    return name;
  }

  template <class U>
  std::string union_type(Direction direction) {
    using V = json::detail::variant_of<U>;
    const std::string name = named(json::Union<U>::name, direction);
    if (!claim<U>(name, direction)) return name;
    const std::size_t slot = declare<U>(name, direction);
    std::string alternatives;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((alternatives += "\n  | " + alternative<U, std::variant_alternative_t<I, V>>(I, direction)), ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>());
    order_[slot].text = "export type " + name + " =" + alternatives + "\n";
    return name;
  }

  template <class U, class Alt>
  std::string alternative(std::size_t index, Direction direction) {
    constexpr auto form = json::detail::union_form<U>();
    const std::string tag = quoted(json::Union<U>::names[index]);
    constexpr bool unit = json::detail::is_unit_alternative<Alt>;
    if constexpr (form == json::detail::UnionForm::external) {
      if constexpr (unit) {
        return tag;
      } else {
        return "{ " + tag + ": " + type<Alt>(direction) + " }";
      }
    } else if constexpr (form == json::detail::UnionForm::internal) {
      std::string out = "{ " + property(json::Union<U>::tag) + ": " + tag;
      if constexpr (!unit) {
        std::string body = members<Alt>(direction, "");
        for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at))
          body.replace(at, 1, "; ");
        out += "; " + body.substr(0, body.size() - 2);
      }
      return out + " }";
    } else {
      std::string out = "{ " + property(json::Union<U>::tag) + ": " + tag;
      if constexpr (!unit) out += "; " + property(json::detail::union_content<U>()) + ": " + type<Alt>(direction);
      return out + " }";
    }
  }

  std::map<Owner, std::type_index> owners_;
  std::vector<Declaration> order_;
};

}  // namespace quillmere::tools::command_contract
