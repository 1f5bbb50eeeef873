#include "platform/windows/taskbar/xaml_host_library.h"

#include <fmt/format.h>

#include "platform/windows/taskbar/layout_helper.h"

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::uint64_t kAttachPaceMs = 2'000;
constexpr std::uint64_t kAfterFailureMs = 28'000;
constexpr std::uint64_t kIslandWaitMs = 5'000;
constexpr std::uint64_t kUnavailablePauseMs = 30'000;
constexpr char16_t kAttachSeparator = u'|';
constexpr std::u16string_view kHexDigits = u"0123456789abcdef";
constexpr std::u16string_view kLogFileName = u"Quillmere.log";

// Compares every byte whatever the first difference, so the time taken tells nothing about the key.
bool same_key(const SessionKey& a, const SessionKey& b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

std::u16string encode_attach_data(const AttachData& data) {
  std::u16string text;
  for (const std::uint8_t byte : data.key) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0F]);
  }
  text.push_back(kAttachSeparator);
  text += data.log_path;
  return text;
}

std::optional<AttachData> decode_attach_data(std::u16string_view text) {
  constexpr std::size_t kKeyUnits = 2 * kSessionKeyBytes;
  // Every path returns this one object, built in place: moving a short path out of a local makes
  // g++ 12 warn of an out-of-bounds copy that does not happen.
  std::optional<AttachData> decoded;
  if (text.size() <= kKeyUnits + 1 || text[kKeyUnits] != kAttachSeparator) return decoded;
  AttachData& data = decoded.emplace();
  for (std::size_t i = 0; i < kSessionKeyBytes; ++i) {
    const auto high = kHexDigits.find(text[2 * i]);
    const auto low = kHexDigits.find(text[2 * i + 1]);
    if (high == std::u16string_view::npos || low == std::u16string_view::npos) {
      decoded.reset();
      return decoded;
    }
    data.key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  data.log_path.assign(text.substr(kKeyUnits + 1));
  // The same bounds as the path an apply message may carry.
  if (data.log_path.size() >= kApplyPathUnits || data.log_path.find(u'\0') != std::u16string::npos ||
      !data.log_path.ends_with(kLogFileName)) {
    decoded.reset();
  }
  return decoded;
}

TaskbarApplyMessage make_release_message(std::uint32_t sender_pid, const SessionKey& key) {
  TaskbarApplyMessage message;
  message.command = kReleaseCommand;
  message.sender_pid = sender_pid;
  message.key = key;
  return message;
}

api::HResult AttachPacer::answer(std::uint32_t shell_pid, std::uint64_t now_ms, const Attach& attach, const Log& log) {
  if (shell_pid != last_shell_pid_) attached_since_ = now_ms;
  if (last_result_ >= 0 && attached_since_ != 0 && now_ms - attached_since_ > kIslandWaitMs) {
    // Attached, yet no host window came: the library found no taskbar to serve.
    last_result_ = hresult::kIslandNotFound;
    next_attempt_ = now_ms + kUnavailablePauseMs;
    log("resident_taskbar_xaml_unavailable reason=primary_island_not_found", true);
    return last_result_;
  }
  if (shell_pid == last_shell_pid_ && now_ms < next_attempt_) {
    return last_result_ < 0 ? last_result_ : hresult::kPending;
  }
  const api::HResult result = shell_pid == 0 ? hresult::kPending : attach(shell_pid);
  if (last_result_ < 0) attached_since_ = now_ms;
  next_attempt_ = now_ms + kAttachPaceMs + (result < 0 ? kAfterFailureMs : 0);
  if (result != last_result_ || shell_pid != last_shell_pid_) {
    log(fmt::format("resident_taskbar_xaml_attach code={} shell_pid={}", result, shell_pid), result < 0);
  }
  last_result_ = result;
  last_shell_pid_ = shell_pid;
  return result < 0 ? result : hresult::kPending;
}

api::HResult XamlHostWindow::on_copy_data(std::uint64_t tag, std::span<const std::uint8_t> data) {
  const auto message = decode_apply_message(tag, data);
  if (!message) return hresult::kInvalidArgument;
  // Any program on the desktop can send to the window; only the program's own helpers know the key.
  if (!same_key(message->key, key_)) return hresult::kAccessDenied;
  if (message->command == kReleaseCommand) {
    release_xaml_layout(state_, taskbar_, message->sender_pid);
    return api::hresult::kOk;
  }
  if (!taskbar_.resolves(state_.frame)) {
    destroy_ = true;
    return hresult::kPending;
  }
  return apply_xaml_layout(state_, taskbar_, *message);
}

}  // namespace quillmere::platform::windows::taskbar
