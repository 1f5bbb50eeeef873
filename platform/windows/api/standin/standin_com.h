#pragma once

// The stand-in component-object runtime: initialisation succeeds unless the
// machine records a failure for it ("comFaults": {"initialize": <HRESULT>} in
// a world description), which reaches every process of the machine.

#include <memory>
#include <optional>

#include "platform/windows/api/com_runtime.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

class StandinComRuntime final : public ComRuntime {
 public:
  explicit StandinComRuntime(std::shared_ptr<MachineStore> store);

  HResult initialize_multithreaded() override;
  HResult initialize_apartment_threaded() override { return initialize_multithreaded(); }
  void uninitialize() override {}

  // Nothing lets initialisation succeed again.
  bool set_initialize_failure(std::optional<HResult> failure);
  [[nodiscard]] std::optional<HResult> initialize_failure() const;

 private:
  std::shared_ptr<MachineStore> store_;
};

}  // namespace quillmere::platform::windows::api::standin
