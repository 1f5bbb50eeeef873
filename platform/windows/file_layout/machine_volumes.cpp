#include "platform/windows/file_layout/machine_volumes.h"

namespace quillmere::platform::windows::file_layout {
namespace {

class MachineLayoutDevice final : public FileLayoutDevice {
 public:
  explicit MachineLayoutDevice(std::unique_ptr<api::VolumeDevice> volume) : volume_(std::move(volume)) {}
  std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) override {
    return volume_->control(kQueryFileLayoutControlCode, input, output);
  }

 private:
  std::unique_ptr<api::VolumeDevice> volume_;
};

class MachineLayoutVolumes final : public FileLayoutVolumes {
 public:
  MachineLayoutVolumes(api::VolumeDevices& devices, const LayoutPathRules& rules) : devices_(devices), rules_(rules) {}
  bool is_volume_root(std::string_view root) const override { return devices_.is_volume_root(root); }
  std::expected<std::unique_ptr<FileLayoutDevice>, std::string> open_volume_device(std::string_view root) override {
    auto volume = devices_.open_volume(root);
    if (!volume) return std::unexpected(api::win_status_text(volume.error()));
    return std::make_unique<MachineLayoutDevice>(std::move(*volume));
  }
  std::expected<std::uint64_t, std::string> root_file_reference(std::string_view root) override {
    const auto index = devices_.root_file_index(root);
    if (!index) return std::unexpected(api::win_status_text(index.error()));
    return *index;
  }
  const LayoutPathRules& path_rules() const override { return rules_; }

 private:
  api::VolumeDevices& devices_;
  const LayoutPathRules& rules_;
};

}  // namespace

std::unique_ptr<FileLayoutVolumes> machine_layout_volumes(api::VolumeDevices& devices, const LayoutPathRules& rules) {
  return std::make_unique<MachineLayoutVolumes>(devices, rules);
}

}  // namespace quillmere::platform::windows::file_layout
