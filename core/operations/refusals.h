#pragma once

// Refusals: the reasons an area turns a request down before anything is
// changed. Each area declares them as an enumeration with one table row per
// value (its log name and the text the user reads), so that code branches on
// the value and never on the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared/error/core_error.h"

namespace quillmere::core::operations {

// Why a held catalog or pending plan is not handed out.
enum class SlotRefusal : std::uint8_t {
  unknown,   // nothing is held: never made, cleared, or (a plan) already taken
  replaced,  // another was made since
  expired,   // held past its time
  stale,     // made from another revision of what it describes
};

template <class Refusal>
struct RefusalRow {
  Refusal refusal;
  // The reason written in log lines.
  std::string_view log_name;
  // The text the user reads.
  std::string_view text;
};

// A table with one row per value of the enumeration, in declaration order.
template <class Refusal, std::size_t N>
class RefusalTable {
 public:
  consteval explicit RefusalTable(std::array<RefusalRow<Refusal>, N> rows) : rows_(rows) {
    for (std::size_t i = 0; i < N; ++i) {
      // A row out of order would give a value another value's text.
      if (static_cast<std::size_t>(rows_[i].refusal) != i) throw "refusal rows must follow the enumeration";
    }
  }

  [[nodiscard]] constexpr const RefusalRow<Refusal>& operator[](Refusal refusal) const {
    return rows_[static_cast<std::size_t>(refusal)];
  }
  [[nodiscard]] constexpr std::string_view text(Refusal refusal) const { return (*this)[refusal].text; }
  [[nodiscard]] constexpr std::string_view log_name(Refusal refusal) const { return (*this)[refusal].log_name; }

  // OperationFailed with the refusal's text; nothing was changed.
  [[nodiscard]] shared::error::CoreError error(Refusal refusal) const {
    return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(text(refusal)));
  }
  // InvalidInput with the refusal's text: what the page sent can never be carried out as it was
  // sent, so the page is not told to try it again; nothing was changed.
  [[nodiscard]] shared::error::CoreError invalid(Refusal refusal) const {
    return shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::string(text(refusal)));
  }

 private:
  std::array<RefusalRow<Refusal>, N> rows_;
};

}  // namespace quillmere::core::operations
