#pragma once

// The machine's volumes as the file-layout fast path reads them: the layout
// query is the machine's control request on the opened volume, and a failure
// to open the volume or to read its root's identity is the system's text.

#include <memory>

#include "platform/windows/api/volume_devices.h"
#include "platform/windows/file_layout/layout_device.h"

namespace quillmere::platform::windows::file_layout {

// The devices must outlive the volumes. Paths are joined and compared by `rules`.
[[nodiscard]] std::unique_ptr<FileLayoutVolumes> machine_layout_volumes(
    api::VolumeDevices& devices, const LayoutPathRules& rules = host_layout_path_rules());

}  // namespace quillmere::platform::windows::file_layout
