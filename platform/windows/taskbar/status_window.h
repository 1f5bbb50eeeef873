#pragma once

// The taskbar status window: the small window inside the taskbar that shows
// the figures. This is its window procedure and its bookkeeping (why it is
// hidden, what is under the pointer, painting failures, embedding failures),
// written over two narrow interfaces: the window as the system shows it, and
// the program the window talks to. Where it goes and whether it may be shown is
// the refresh's decision; the window carries that decision out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/taskbar/taskbar_refresh.h"

namespace quillmere::platform::windows::taskbar {

namespace window_message {
inline constexpr std::uint32_t kPaint = 0x000F;
inline constexpr std::uint32_t kClose = 0x0010;
inline constexpr std::uint32_t kEraseBackground = 0x0014;
inline constexpr std::uint32_t kShowWindow = 0x0018;
inline constexpr std::uint32_t kMouseActivate = 0x0021;
inline constexpr std::uint32_t kContextMenu = 0x007B;
inline constexpr std::uint32_t kTimer = 0x0113;
inline constexpr std::uint32_t kMouseMove = 0x0200;
inline constexpr std::uint32_t kLeftButtonUp = 0x0202;
inline constexpr std::uint32_t kRightButtonUp = 0x0205;
inline constexpr std::uint32_t kMouseLeave = 0x02A3;
// Posted by the display service after every change of content or mode.
inline constexpr std::uint32_t kStateChanged = 0x8047;
// Posted by the shell event hook.
inline constexpr std::uint32_t kShellEvent = 0x8048;
}  // namespace window_message

inline constexpr std::intptr_t kNoActivate = 3;

// The figure an item shows, numbered as the display entries number them.
enum class StatusItemKind : std::uint8_t { logo = 0, cpu = 1, memory = 2, upload = 3, download = 4, disk = 5 };
// The panel's metric, numbered as the panel numbers them.
enum class PanelMetric : std::uint8_t { cpu = 0, memory = 1, network = 2, disk = 3, none = 4 };

struct PanelEntry {
  std::string source;
  PanelMetric metric = PanelMetric::none;
  friend bool operator==(const PanelEntry&, const PanelEntry&) = default;
};
// What a click on an item opens: the source names the item, the metric the panel's page.
[[nodiscard]] PanelEntry panel_entry_for(StatusItemKind kind);

enum class MainWindowDestination : std::uint8_t { main, settings };

struct MenuItem {
  std::uint32_t id = 0;
  std::string label;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The window that had the foreground, as the visibility line describes it.
struct ForegroundWindow {
  std::uint64_t handle = 0;
  std::string class_name;
  std::uint32_t style = 0;
  bool maximized = false;
  std::optional<Bounds> frame;
};

// What painting needs of the window's state.
struct PaintRequest {
  const std::vector<Bounds>* rects = nullptr;
  std::uint32_t dpi = 96;
  std::uint32_t text_colour = 0;
  std::optional<std::size_t> hover;
};

struct PaintFailure {
  std::string stage;
  std::int32_t code = 0;
};

// What one refresh laid out for a shown window.
struct StatusContent {
  std::vector<StatusItemKind> items;
  std::vector<Bounds> rects;  // window coordinates, one per item
  std::uint32_t dpi = 96;
  std::uint32_t text_colour = 0;
  bool background = true;
  bool vertical = false;
  // The options the items were laid out with, for the line that reports a new layout.
  TaskbarPosition preference = TaskbarPosition::automatic;
  bool compact = false;
  friend bool operator==(const StatusContent&, const StatusContent&) = default;
};

struct StatusRefresh {
  RefreshOutcome outcome;
  StatusContent content;
};

// The window as the system shows it.
class StatusWindowSurface {
 public:
  virtual ~StatusWindowSurface() = default;
  // Screen coordinates; none when the system gives no position.
  [[nodiscard]] virtual std::optional<Point> cursor_position() = 0;
  virtual void invalidate() = 0;
  virtual void validate() = 0;
  virtual void hide() = 0;
  [[nodiscard]] virtual bool is_visible() = 0;
  virtual void track_mouse_leave() = 0;
  virtual void set_refresh_timer(bool running) = 0;
  [[nodiscard]] virtual ForegroundWindow foreground() = 0;
  // Shows the menu at the pointer and answers the chosen id; 0 when nothing was chosen.
  [[nodiscard]] virtual std::uint32_t track_menu(const std::vector<MenuItem>& items, Point at) = 0;
  // Moves the window to `slot` (screen pixels) and shows it; false when the system refused.
  [[nodiscard]] virtual bool place(const Bounds& slot) = 0;
  virtual void paint_opaque(const PaintRequest& request) = 0;
  // Draws with per-pixel alpha through the renderer kept between calls.
  [[nodiscard]] virtual std::optional<PaintFailure> present_transparent(const PaintRequest& request) = 0;
  [[nodiscard]] virtual bool has_renderer() const = 0;
  // How the renderer draws, for the line that says it was made: "backend=... antialias=...".
  [[nodiscard]] virtual std::string renderer_description() const = 0;
  virtual void release_renderer() = 0;
  virtual void destroy() = 0;
};

// The program the window talks to.
class StatusWindowProgram {
 public:
  virtual ~StatusWindowProgram() = default;
  [[nodiscard]] virtual bool requested() = 0;
  virtual void set_display_status(TaskbarDisplayStatus status) = 0;
  virtual void set_hit_areas(std::vector<std::pair<Bounds, StatusItemKind>> areas) = 0;
  // The text of a key of the "systemStatus" labels in the interface language; none when missing.
  [[nodiscard]] virtual std::optional<std::string> status_label(std::string_view key) = 0;
  // Started as tasks of their own: the window never waits for them.
  virtual void open_panel_entry(const PanelEntry& entry) = 0;
  virtual void hide_panel_if_unfocused() = 0;
  virtual void open_main_window(MainWindowDestination destination, std::string_view source) = 0;
  virtual void request_exit(int code) = 0;
  // What the refresh decides now, with what a shown window shows.
  [[nodiscard]] virtual StatusRefresh refresh() = 0;
};

// "Some(Name)" or "None", as the visibility lines write an optional reason.
[[nodiscard]] std::string optional_visibility_text(std::optional<TaskbarVisibility> visibility);

class StatusWindow {
 public:
  StatusWindow(StatusWindowSurface& surface, StatusWindowProgram& program) : surface_(surface), program_(program) {}

  // The window procedure: the result, or none for the system's default handling.
  [[nodiscard]] std::optional<std::intptr_t> handle(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

  // Carries out a refresh's decision for `content` (used only when shown).
  void apply(const StatusRefresh& decided);
  void hide(TaskbarVisibility reason);
  void set_visibility(TaskbarVisibility reason);
  // Transparent painting; false when it failed, and then the window is hidden.
  bool paint_transparent();
  void update_hover();

  [[nodiscard]] std::optional<std::size_t> hover() const { return hover_; }
  [[nodiscard]] std::optional<TaskbarVisibility> visibility() const { return visibility_; }
  [[nodiscard]] bool shown() const { return shown_; }
  [[nodiscard]] const Bounds& bounds() const { return bounds_; }
  [[nodiscard]] bool in_exclusive_use() const { return use_count_ == -1; }

 private:
  void refresh();
  void context_menu();
  [[nodiscard]] PaintRequest paint_request() const;

  StatusWindowSurface& surface_;
  StatusWindowProgram& program_;
  std::int32_t use_count_ = 0;
  std::optional<std::size_t> hover_;
  StatusContent content_;
  Bounds bounds_;
  bool shown_ = false;
  bool paint_failed_ = false;
  bool position_failed_ = false;
  std::optional<TaskbarVisibility> visibility_;
};

// Embedding failures are logged once per distinct failure, and the next
// success after any of them once as a recovery.
class EmbeddingFailures {
 public:
  // Whether the failure is new and so logged.
  bool note_embedding_failure(std::uint64_t parent, std::string_view stage, std::int64_t value);
  bool note_create_failure(std::uint64_t parent, std::int64_t code);
  // Logs the recovery when a failure was recorded, and forgets it.
  void embedded(std::uint64_t window, std::uint64_t parent, std::uint64_t shell, std::uint32_t dpi);
  // A new shell: earlier failures say nothing about it.
  void forget() { last_.reset(); }

 private:
  struct Record {
    bool create = false;
    std::uint64_t parent = 0;
    std::string stage;
    std::int64_t value = 0;
    friend bool operator==(const Record&, const Record&) = default;
  };
  bool note(Record record);
  std::optional<Record> last_;
  bool failed_since_embedding_ = false;
};

}  // namespace quillmere::platform::windows::taskbar
