#pragma once

// Test doubles for the file-layout readers: a device that answers prepared
// pages (or an error code) and volumes that hand it out for one root.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/layout_page_writer.h"
#include "test_support/scoped_environment_variable.h"

namespace quillmere::platform::windows::file_layout::layout_testing {

// What one query saw.
struct SeenLayoutQuery {
  std::vector<std::uint8_t> input;
  std::size_t output_size = 0;
};

// One answer: page bytes, or an error code; a byte count that overrides the
// page's own length lets a test claim more than the buffer holds.
struct LayoutAnswer {
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> error;
  std::optional<std::uint32_t> claimed_bytes;
};

class PagesDevice final : public FileLayoutDevice {
 public:
  explicit PagesDevice(std::vector<LayoutAnswer> answers, std::shared_ptr<std::vector<SeenLayoutQuery>> seen = nullptr)
      : answers_(std::move(answers)), seen_(std::move(seen)) {}

  std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) override {
    if (seen_) seen_->push_back({std::vector<std::uint8_t>(input.begin(), input.end()), output.size()});
    if (next_ >= answers_.size()) return std::unexpected(kErrorHandleEof);
    const LayoutAnswer& answer = answers_[next_++];
    if (answer.error) return std::unexpected(*answer.error);
    const std::size_t n = std::min(answer.bytes.size(), output.size());
    if (n > 0) std::memcpy(output.data(), answer.bytes.data(), n);
    return answer.claimed_bytes.value_or(static_cast<std::uint32_t>(answer.bytes.size()));
  }

 private:
  std::vector<LayoutAnswer> answers_;
  std::shared_ptr<std::vector<SeenLayoutQuery>> seen_;
  std::size_t next_ = 0;
};

inline std::vector<LayoutAnswer> layout_pages(std::vector<LayoutPage> pages) {
  std::vector<LayoutAnswer> answers;
  for (auto& page : pages) answers.push_back({std::move(page.bytes), std::nullopt, std::nullopt});
  return answers;
}

// One volume at `root` whose device answers the given pages.
class PagesVolumes final : public FileLayoutVolumes {
 public:
  PagesVolumes(std::string root, std::uint64_t root_reference, std::vector<LayoutAnswer> answers,
               const LayoutPathRules& rules = windows_layout_path_rules())
      : root_(std::move(root)), root_reference_(root_reference), answers_(std::move(answers)), rules_(rules) {}

  bool is_volume_root(std::string_view root) const override { return rules_.equal(root, root_); }
  std::expected<std::unique_ptr<FileLayoutDevice>, std::string> open_volume_device(std::string_view) override {
    opened += 1;
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<PagesDevice>(answers_);
  }
  std::expected<std::uint64_t, std::string> root_file_reference(std::string_view) override {
    if (root_error) return std::unexpected(*root_error);
    return root_reference_;
  }
  const LayoutPathRules& path_rules() const override { return rules_; }

  std::optional<std::string> open_error;
  std::optional<std::string> root_error;
  int opened = 0;

 private:
  std::string root_;
  std::uint64_t root_reference_;
  std::vector<LayoutAnswer> answers_;
  const LayoutPathRules& rules_;
};

using ScopedLayoutVariable = test_support::ScopedEnvironmentVariable;

}  // namespace quillmere::platform::windows::file_layout::layout_testing
