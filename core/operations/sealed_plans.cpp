#include "core/operations/sealed_plans.h"

#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::operations {

namespace {

void append_number(std::string& bytes, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

PlanSeal::PlanSeal(std::string_view domain_label) { text(domain_label); }

PlanSeal& PlanSeal::text(std::string_view value) {
  append_number(bytes_, value.size());
  bytes_.append(value);
  return *this;
}

PlanSeal& PlanSeal::number(std::uint64_t value) {
  append_number(bytes_, value);
  return *this;
}

PlanSeal& PlanSeal::flag(bool value) {
  bytes_.push_back(value ? '\1' : '\0');
  return *this;
}

PlanSeal& PlanSeal::optional_text(const std::optional<std::string>& value) {
  flag(value.has_value());
  if (value) text(*value);
  return *this;
}

PlanDigest PlanSeal::finish(std::string_view id_prefix) const {
  PlanDigest sealed;
  sealed.digest = shared::hash::to_hex(shared::hash::blake3(std::string_view(bytes_)));
  sealed.id = std::string(id_prefix) + sealed.digest.substr(0, 16);
  return sealed;
}

}  // namespace quillmere::core::operations
