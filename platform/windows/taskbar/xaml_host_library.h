#pragma once

// The library that makes room from inside the shell process, in its two
// roles: in the helper, pacing the attempts to get itself loaded into the
// shell while no host window answers; in the shell, the hidden host window
// that takes the helper's messages. The shell side trusts nothing a message
// says about itself: a message is acted on only when it carries the session
// key the helper handed over when it attached the library, and the library's
// log file is the one named then, never one named in a message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/windows/taskbar/xaml_reservation.h"

namespace quillmere::platform::windows::taskbar {

namespace hresult {
inline constexpr api::HResult kNotFound = static_cast<api::HResult>(0x80070490u);
inline constexpr api::HResult kIslandNotFound = static_cast<api::HResult>(0x80070032u);
inline constexpr api::HResult kAccessDenied = static_cast<api::HResult>(0x80070005u);
}  // namespace hresult

// What the helper hands the library with the attach: the session key and the
// log file, as the diagnostics layer's initialisation text.
struct AttachData {
  SessionKey key{};
  std::u16string log_path;
  friend bool operator==(const AttachData&, const AttachData&) = default;
};
[[nodiscard]] std::u16string encode_attach_data(const AttachData& data);
// None unless it is exactly a key and a log path the helper may have sent.
[[nodiscard]] std::optional<AttachData> decode_attach_data(std::u16string_view text);

// A release of the sender's reservation, carrying the key like an apply.
[[nodiscard]] TaskbarApplyMessage make_release_message(std::uint32_t sender_pid, const SessionKey& key);

// The helper side while no host window answers: at most one attach every 2 s
// while attaching works, every 30 s after a failure, and a pause of 30 s when
// an attached library found no taskbar within 5 s. A new shell process starts
// afresh.
class AttachPacer {
 public:
  using Attach = std::function<api::HResult(std::uint32_t shell_pid)>;
  using Log = std::function<void(std::string_view message, bool warning)>;

  // The answer for one apply while there is no host window: the attach's failure,
  // or "pending" while the library gets ready.
  [[nodiscard]] api::HResult answer(std::uint32_t shell_pid, std::uint64_t now_ms, const Attach& attach,
                                    const Log& log);

 private:
  api::HResult last_result_ = hresult::kPending;
  std::uint32_t last_shell_pid_ = 0;
  std::uint64_t attached_since_ = 0;
  std::uint64_t next_attempt_ = 0;
};

// The hidden host window's handling of the helper's messages, inside the shell.
class XamlHostWindow {
 public:
  XamlHostWindow(XamlTaskbar& taskbar, XamlElement frame, const SessionKey& key) : taskbar_(taskbar), key_(key) {
    state_.frame = frame;
  }
  XamlHostWindow(const XamlHostWindow&) = delete;
  XamlHostWindow& operator=(const XamlHostWindow&) = delete;
  // Gives the reservation back with the window.
  ~XamlHostWindow() { restore_xaml_layout(state_, taskbar_); }

  // A copied-data message: an apply answers its result, a release 0.
  [[nodiscard]] api::HResult on_copy_data(std::uint64_t tag, std::span<const std::uint8_t> data);
  // The owner check's tick.
  void on_timer() { check_reservation_owner(state_, taskbar_); }
  // Set once the frame was found gone: the window destroys itself and the next
  // request attaches anew.
  [[nodiscard]] bool wants_destroy() const { return destroy_; }
  [[nodiscard]] const XamlHostState& state() const { return state_; }

 private:
  XamlTaskbar& taskbar_;
  SessionKey key_;
  XamlHostState state_;
  bool destroy_ = false;
};

}  // namespace quillmere::platform::windows::taskbar
