#include "core/cleanup/inventory_rule_probes.h"

#include "core/applications/catalog/inventory_capture.h"

namespace quillmere::core::cleanup {
namespace {

class CapturedRuleInventory final : public rules::ApplicationInventory {
 public:
  explicit CapturedRuleInventory(std::shared_ptr<const applications::catalog::ApplicationInventory> inventory)
      : inventory_(std::move(inventory)) {}

  bool captured() const override { return inventory_->system_complete; }
  bool applications_complete() const override { return inventory_->applications_complete; }
  bool tools_complete() const override { return inventory_->tools_complete; }
  bool file_systems_complete() const override { return inventory_->file_systems_complete; }
  bool capabilities_complete() const override { return inventory_->capabilities_complete; }
  bool has_application(std::string_view identifier) const override {
    return inventory_has_application(*inventory_, one(identifier));
  }
  std::optional<std::vector<std::string>> application_versions(std::string_view identifier) const override {
    const auto* versions = inventory_application_versions(*inventory_, identifier);
    if (versions == nullptr) return std::nullopt;
    return *versions;
  }
  bool has_tool(std::string_view name) const override { return inventory_has_executable(*inventory_, one(name)); }
  bool has_file_system(std::string_view name) const override {
    return inventory_has_file_system(*inventory_, one(name));
  }
  bool has_capability(std::string_view name) const override { return inventory_has_capability(*inventory_, one(name)); }
  std::string system_version() const override { return inventory_->system_version; }

 private:
  static std::vector<std::string> one(std::string_view text) { return {std::string(text)}; }
  std::shared_ptr<const applications::catalog::ApplicationInventory> inventory_;
};

class IndexedRuleProcessSnapshot final : public rules::ProcessSnapshot {
 public:
  explicit IndexedRuleProcessSnapshot(std::shared_ptr<const applications::catalog::InventoryProcessIndex> index)
      : index_(std::move(index)) {}
  bool contains(std::string_view name_or_path) const override {
    const std::vector<std::string> names{std::string(name_or_path)};
    return running_processes_contain(*index_, names);
  }

 private:
  std::shared_ptr<const applications::catalog::InventoryProcessIndex> index_;
};

}  // namespace

std::unique_ptr<rules::ApplicationInventory> rule_inventory_from(
    std::shared_ptr<const applications::catalog::ApplicationInventory> inventory) {
  return std::make_unique<CapturedRuleInventory>(std::move(inventory));
}

std::unique_ptr<rules::ProcessSnapshot> rule_process_snapshot_from(
    std::shared_ptr<const applications::catalog::InventoryProcessIndex> index) {
  return std::make_unique<IndexedRuleProcessSnapshot>(std::move(index));
}

}  // namespace quillmere::core::cleanup
