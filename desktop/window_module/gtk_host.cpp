// The windows: GTK windows holding WebKitGTK views that load the program's pages from its own scheme.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/log/log.h"
#include "desktop/window_mode/page_bridge.h"
#include "desktop/window_mode/push_pump.h"
#include "desktop/window_module/toolkit.h"
#include "platform/host/file_manager_opener.h"
#include "platform/host/paths.h"

namespace quillmere::desktop::window_mode {

namespace {

constexpr std::string_view kLogTarget = "quillmere_desktop::window_mode";

// Hands a link to the desktop's handler through the program's launcher (its managed state): an
// argument vector, never a shell. A program that manages none opens no link.
void open_externally(const host::AppHandle& app, const std::string& uri) {
  const auto launcher = app.state<platform::host::ProcessLauncher>();
  if (!launcher) {
    base::log::write(base::log::Level::Warn, kLogTarget, "could not start xdg-open for a link: no program launcher");
    return;
  }
  auto started = (*launcher)->spawn({"xdg-open", uri});
  if (!started)
    base::log::write(base::log::Level::Warn, kLogTarget,
                     "could not start xdg-open for a link: " + started.error().diagnostic);
}

class WindowHost;

struct NativeWindow {
  WindowHost* host = nullptr;
  std::shared_ptr<host::Window> window;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<PushPump> pump;
  std::uint64_t generation = 0;
  int last_width = 0;
  int last_height = 0;
};

struct WakeState {
  runtime::EventLoop* loop = nullptr;
  std::atomic<bool> scheduled{false};
};

gboolean run_posted(gpointer data) {
  auto* wake = static_cast<WakeState*>(data);
  // Cleared first: a post made while these tasks run schedules the next round.
  wake->scheduled = false;
  wake->loop->run_pending();
  return G_SOURCE_REMOVE;
}

class WindowHost : public PageHost, public std::enable_shared_from_this<WindowHost> {
 public:
  WindowHost(host::AppHandle app, const assets::EmbeddedAssetTable& assets)
      : app_(std::move(app)), protocol_(app_, assets) {}

  ~WindowHost() override { stop(); }

  Mode mode() const override { return Mode::Window; }

  void start() {
    main_loop_ = g_main_loop_new(nullptr, FALSE);
    auto data_dir = (app_.paths().data / "webview").string();
    auto cache_dir = (app_.paths().cache / "webview").string();
    // The page's storage and cache are the user's; the engine makes some of its files as the umask
    // allows, so the folders around them are made owner-only first.
    for (const auto& folder : {data_dir, cache_dir}) (void)platform::host::create_private_directories(folder);
    auto* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                 cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), on_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download), nullptr);

    wake_ = std::make_shared<WakeState>();
    wake_->loop = &app_.event_loop();
    auto wake = wake_;
    auto* main_loop = main_loop_;
    app_.event_loop().drive_with({
        [wake] {
          if (!wake->scheduled.exchange(true)) g_idle_add(run_posted, wake.get());
        },
        [main_loop] { g_main_loop_run(main_loop); },
        [main_loop] { g_main_loop_quit(main_loop); },
    });

    std::weak_ptr<WindowHost> weak = shared_from_this();
    app_.add_window_observer([weak](const host::Window& window, host::WindowChange change) {
      auto host = weak.lock();
      if (!host) return;
      auto label = window.label();
      auto act = [weak, label, change] {
        if (auto alive = weak.lock()) {
          change == host::WindowChange::Created ? alive->open(label) : alive->close(label);
        }
      };
      if (host->app_.event_loop().is_loop_thread()) {
        act();
      } else {
        host->app_.post(act);
      }
    });
    for (const auto& window : app_.windows()) open(window->label());
    app_.manage<MonitorList>(std::make_shared<GdkMonitors>());
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    for (auto& [label, native] : windows_) teardown(*native);
    windows_.clear();
    views_.clear();
    if (context_ != nullptr) g_object_unref(context_);
    context_ = nullptr;
    if (main_loop_ != nullptr) g_main_loop_unref(main_loop_);
    main_loop_ = nullptr;
  }

  // ---- the real window behind an app window ----

  class Driver : public host::WindowDriver {
   public:
    Driver(std::weak_ptr<WindowHost> host, host::AppHandle app) : host_(std::move(host)), app_(std::move(app)) {}
    void perform(host::Window& window, host::Window::Action action) override {
      run(window.label(), [action](NativeWindow& native) {
        auto* w = GTK_WINDOW(native.widget);
        switch (action) {
          case host::Window::Action::Focus:
            gtk_window_present(w);
            break;
          case host::Window::Action::Center:
            center(native);
            break;
          case host::Window::Action::StartDragging: {
            // Moves with the pointer from where it is now, as a title bar drag would.
            auto* seat = gdk_display_get_default_seat(gdk_display_get_default());
            gint x = 0, y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
            break;
          }
        }
      });
    }
    void changed(host::Window& window, const host::Window::State& before, const host::Window::State& after) override {
      run(window.label(), [before, after](NativeWindow& native) { apply(native, before, after); });
    }

   private:
    void run(const std::string& label, std::function<void(NativeWindow&)> action) {
      std::weak_ptr<WindowHost> host = host_;
      app_.post([host, label, action = std::move(action)] {
        auto alive = host.lock();
        if (!alive) return;
        auto it = alive->windows_.find(label);
        if (it != alive->windows_.end()) action(*it->second);
      });
    }
    std::weak_ptr<WindowHost> host_;
    host::AppHandle app_;
  };

  static void center(NativeWindow& native) {
    auto* w = GTK_WINDOW(native.widget);
    auto* display = gtk_widget_get_display(native.widget);
    GdkMonitor* monitor = nullptr;
    if (auto* gdk_window = gtk_widget_get_window(native.widget)) {
      monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  static void apply(NativeWindow& native, const host::Window::State& before, const host::Window::State& after) {
    auto* w = GTK_WINDOW(native.widget);
    const bool resized = after.width != before.width || after.height != before.height;
    if (resized) {
      // A size saved on a larger screen, or asked for, still fits this one's work area.
      const auto fit =
          fit_to_work_area(w, std::max(1, static_cast<int>(after.width)), std::max(1, static_cast<int>(after.height)));
      gtk_window_resize(w, fit.width, fit.height);
    }
    if (after.x != before.x || after.y != before.y) {
      // Positions are physical pixels; GTK moves in logical ones.
      auto scale = std::max(1, gtk_widget_get_scale_factor(native.widget));
      gtk_window_move(w, after.x / scale, after.y / scale);
    }
    if (after.maximized != before.maximized) after.maximized ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
    if (after.fullscreen != before.fullscreen) after.fullscreen ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
    if (after.decorated != before.decorated) gtk_window_set_decorated(w, after.decorated);
    if (after.minimized != before.minimized) after.minimized ? gtk_window_iconify(w) : gtk_window_deiconify(w);
    if (after.visible != before.visible)
      after.visible ? gtk_widget_show_all(native.widget) : gtk_widget_hide(native.widget);
    if (after.focused && !before.focused) gtk_window_present(w);
    if (resized || after.x != before.x || after.y != before.y) keep_on_work_area(w, native.window->label());
  }

  // ---- windows ----

  void open(const std::string& label) {
    if (windows_.contains(label)) return;
    auto window = app_.window(label);
    if (!window) return;
    const auto& def = window->definition();
    auto native = std::make_unique<NativeWindow>();
    native->host = this;
    native->window = window;
    native->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(native->widget);
    auto* w = GTK_WINDOW(native->widget);
    gtk_window_set_title(w, def.title.c_str());
    // The window starts as the app window stands now: a saved state may have been restored
    // into it when it was created.
    auto state = window->state();
    // No larger than the work area it opens on (a 1280 by 800 window on a screen of that size
    // would reach under the desktop's panel), and no minimum larger than that either.
    const auto fit =
        fit_to_work_area(w, std::max(1, static_cast<int>(state.width)), std::max(1, static_cast<int>(state.height)));
    gtk_window_set_default_size(w, fit.width, fit.height);
    if (def.min_width || def.min_height) {
      GdkGeometry hints{};
      hints.min_width = std::min(static_cast<int>(def.min_width.value_or(0)), fit.width);
      hints.min_height = std::min(static_cast<int>(def.min_height.value_or(0)), fit.height);
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, def.resizable);
    gtk_window_set_decorated(w, state.decorated);
    gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
    gtk_window_set_keep_above(w, def.always_on_top);
    gtk_window_set_accept_focus(w, def.focusable);
    if (state.x != 0 || state.y != 0) {
      // Positions are physical pixels; GTK places in logical ones.
      auto scale = std::max(1.0, state.scale_factor);
      gtk_window_move(w, static_cast<int>(state.x / scale), static_cast<int>(state.y / scale));
    } else if (def.x && def.y) {
      gtk_window_move(w, static_cast<int>(*def.x), static_cast<int>(*def.y));
    } else if (def.center) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    if (state.maximized) gtk_window_maximize(w);
    if (state.fullscreen) gtk_window_fullscreen(w);

    native->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    block_browser_actions(native->view);
    gtk_container_add(GTK_CONTAINER(native->widget), GTK_WIDGET(native->view));

    auto* raw = native.get();
    g_signal_connect(native->widget, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(native->widget, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(native->widget, "size-allocate", G_CALLBACK(on_size_allocate), raw);
    g_signal_connect(native->widget, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(native->widget, "map-event", G_CALLBACK(on_map), raw);
    g_signal_connect(native->widget, "focus-in-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(native->widget, "focus-out-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(native->widget, "key-press-event", G_CALLBACK(on_key), raw);
    g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_policy), raw);
    g_signal_connect(native->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(native->view, "load-changed", G_CALLBACK(on_load), raw);
    g_signal_connect(native->view, "drag-data-received", G_CALLBACK(on_drop), raw);
    g_signal_connect(native->view, "context-menu", G_CALLBACK(on_refuse), raw);
    g_signal_connect(native->view, "print", G_CALLBACK(on_refuse), raw);

    auto app = app_;
    std::weak_ptr<WindowHost> weak = shared_from_this();
    native->pump = std::make_unique<PushPump>(
        window->webview(), [app, weak, label](std::uint64_t generation, std::vector<std::string> batch) {
          app.post([weak, label, generation, batch = std::move(batch)] {
            if (auto host = weak.lock()) host->deliver(label, generation, batch);
          });
        },
        app_.runtime().clock());
    window->set_driver(std::make_shared<Driver>(weak, app_));
    window->record([&](host::Window::State& s) { s.scale_factor = gtk_widget_get_scale_factor(native->widget); });

    views_[native->view] = label;
    auto address = page_address(*window);
    webkit_web_view_load_uri(native->view, address.c_str());
    if (state.visible) {
      gtk_widget_show_all(native->widget);
      if (def.focus) gtk_window_present(w);
    } else {
      gtk_widget_realize(native->widget);
      gtk_widget_show(GTK_WIDGET(native->view));
    }
    windows_.emplace(label, std::move(native));
  }

  void close(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto native = std::move(it->second);
    windows_.erase(it);
    teardown(*native);
  }

  void teardown(NativeWindow& native) {
    native.window->set_driver(nullptr);
    if (native.pump) native.pump->stop();
    views_.erase(native.view);
    g_signal_handlers_disconnect_by_data(native.widget, &native);
    g_signal_handlers_disconnect_by_data(native.view, &native);
    gtk_widget_destroy(native.widget);
    g_object_unref(native.widget);
  }

  void deliver(const std::string& label, std::uint64_t generation, const std::vector<std::string>& batch) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->generation != generation) return;
    auto script = delivery_script(batch);
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void block_browser_actions(WebKitWebView* view) {
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_caret_browsing(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  }

  // ---- signals ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* native = static_cast<NativeWindow*>(data);
    // The program's handler decides; the window goes only through the app's own close.
    native->host->app_.request_close(native->window->label());
    return TRUE;
  }

  // Once shown, its frame is known: the whole of it is brought onto the work area.
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    keep_on_work_area(GTK_WINDOW(widget), static_cast<NativeWindow*>(data)->window->label());
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    sync_geometry(widget, static_cast<NativeWindow*>(data));
    return FALSE;
  }

  // Without a window manager no configure event may ever come, but every size change is
  // allocated.
  static void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    sync_geometry(widget, static_cast<NativeWindow*>(data));
  }

  static void sync_geometry(GtkWidget* widget, NativeWindow* native) {
    int scale = gtk_widget_get_scale_factor(widget);
    gint width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    native->window->record([&](host::Window::State& s) {
      s.width = width;
      s.height = height;
      s.x = x * scale;
      s.y = y * scale;
      s.scale_factor = scale;
    });
    if (width != native->last_width || height != native->last_height) {
      native->last_width = width;
      native->last_height = height;
      // The new inner size in physical pixels.
      host::WindowEvent resized;
      resized.kind = host::WindowEvent::Kind::Resized;
      resized.width = width * scale;
      resized.height = height * scale;
      native->host->app_.window_event(*native->window, resized);
    }
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* native = static_cast<NativeWindow*>(data);
    auto flags = event->new_window_state;
    native->window->record([&](host::Window::State& s) {
      s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      s.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
      s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      s.visible = gtk_widget_get_visible(widget);
    });
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* native = static_cast<NativeWindow*>(data);
    bool focused = event->in != 0;
    native->window->record([&](host::Window::State& s) { s.focused = focused; });
    host::WindowEvent changed;
    changed.kind = host::WindowEvent::Kind::Focused;
    changed.focused = focused;
    native->host->app_.window_event(*native->window, changed);
    return FALSE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    Key key{event->keyval, (event->state & GDK_CONTROL_MASK) != 0, (event->state & GDK_SHIFT_MASK) != 0,
            (event->state & GDK_MOD1_MASK) != 0};
    return is_browser_shortcut(key) ? TRUE : FALSE;
  }

  static gboolean on_refuse(GtkWidget*, gpointer, gpointer, gpointer) { return TRUE; }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    switch (classify_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      case Navigation::Allow:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::OpenExternally:
        if (webkit_navigation_action_is_user_gesture(action))
          open_externally(static_cast<NativeWindow*>(data)->host->app_, uri);
        webkit_policy_decision_ignore(decision);
        break;
      case Navigation::Block:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* native = static_cast<NativeWindow*>(data);
    // A new document: what the previous one listened to and its open channels are gone.
    native->generation = native->window->webview()->connect();
    native->pump->follow(native->generation);
  }

  static void on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
    auto* native = static_cast<NativeWindow*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    host::WindowEvent dropped;
    dropped.kind = host::WindowEvent::Kind::DragDrop;
    for (auto** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        dropped.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    if (dropped.paths.empty()) return;
    // The view would otherwise open the dropped file in place of our page.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    gtk_drag_finish(context, TRUE, FALSE, time);
    native->host->app_.window_event(*native->window, dropped);
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  // ---- the scheme ----

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<WindowHost*>(data);
    SchemeRequest in;
    in.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) in.method = method;
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer list) {
            static_cast<transport::HeaderList*>(list)->emplace_back(name, value);
          },
          &in.headers);
    }
    if (auto* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buffer[65536];
      gssize read = 0;
      while ((read = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
        if (static_cast<std::size_t>(read) > transport::kMaxRequestBody - in.body.size()) {
          in.body_too_large = true;
          in.body.clear();
          break;
        }
        in.body.append(buffer, static_cast<std::size_t>(read));
      }
      g_object_unref(body);
    }
    if (auto* view = webkit_uri_scheme_request_get_web_view(request)) {
      if (auto it = host->views_.find(view); it != host->views_.end()) in.caller = host->app_.window(it->second);
    }
    auto out = serve_scheme_request(host->protocol_, in);
    auto* bytes = g_bytes_new(out.body.data(), out.body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(out.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(out.status), nullptr);
    if (!out.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, out.content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The engine reads the type from these headers once there are any.
    if (!out.content_type.empty()) soup_message_headers_append(headers, "Content-Type", out.content_type.c_str());
    for (const auto& [name, value] : out.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  class GdkMonitors : public MonitorList {
   public:
    std::vector<Monitor> monitors() const override { return toolkit_monitors(); }
  };

  host::AppHandle app_;
  transport::Protocol protocol_;
  GMainLoop* main_loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<WakeState> wake_;
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::map<WebKitWebView*, std::string> views_;
  bool stopped_ = false;
};

}  // namespace

std::vector<Monitor> toolkit_monitors() {
  std::vector<Monitor> list;
  auto* display = gdk_display_get_default();
  if (display == nullptr) return list;
  auto* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    auto* monitor = gdk_display_get_monitor(display, i);
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.x = geometry.x * scale;
    m.y = geometry.y * scale;
    m.width = static_cast<std::uint32_t>(geometry.width * scale);
    m.height = static_cast<std::uint32_t>(geometry.height * scale);
    m.work_x = work.x * scale;
    m.work_y = work.y * scale;
    m.work_width = static_cast<std::uint32_t>(work.width * scale);
    m.work_height = static_cast<std::uint32_t>(work.height * scale);
    m.scale_factor = scale;
    m.primary = monitor == primary || (primary == nullptr && i == 0);
    list.push_back(m);
  }
  return list;
}

std::optional<PointerState> toolkit_pointer() {
  auto* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  auto* seat = gdk_display_get_default_seat(display);
  auto* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_screen_get_root_window(screen != nullptr ? screen : gdk_screen_get_default()),
                       nullptr, &mask);
  // The toolkit counts in logical pixels of the monitor under the pointer.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PointerState{static_cast<double>(x) * scale, static_cast<double>(y) * scale, (mask & GDK_BUTTON1_MASK) != 0};
}

std::expected<std::unique_ptr<PageHost>, platform::error::PlatformError> start_window_host(
    host::AppHandle app, const assets::EmbeddedAssetTable& assets) {
  // The toolkit would otherwise switch the whole process to the user's locale, and number
  // formatting and parsing elsewhere must not change with it.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                                "the display could not be opened"));
  }
  auto host = std::make_shared<WindowHost>(std::move(app), assets);
  host->start();
  // The host stays shared (drivers and pumps hold it weakly); the caller's handle owns it.
  struct Owner : PageHost {
    std::shared_ptr<WindowHost> host;
    Mode mode() const override { return Mode::Window; }
    void stop() override { host->stop(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->host = std::move(host);
  return owner;
}

}  // namespace quillmere::desktop::window_mode
