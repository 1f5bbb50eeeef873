// The tray icon as a status-notifier item of the program's own on the session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "desktop/window_module/toolkit.h"

namespace quillmere::desktop::tray {

namespace {

constexpr std::string_view kTrayLogTarget = "quillmere_desktop::tray";

// The status-notifier item and its exported menu, as desktop panels read them over the session
// bus. Each icon is one object path on the program's own bus connection; it registers with the
// watcher by that path, so several icons share one connection.
constexpr const char* kItemInterfaceXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Object paths allow letters, digits and "_" only.
std::string object_path_for(const std::string& id, const void* owner) {
  std::string path = "/app/quillmere/StatusNotifierItem/";
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += plain ? c : '_';
  }
  // Two programs in one process share the bus connection: the owner keeps their paths apart.
  return path + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(owner));
}

// Panels take pictures as ARGB32 in network byte order.
GVariant* pixmap_variant(const TrayPicture& picture) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = static_cast<std::size_t>(picture.size) * picture.size;
  if (picture.size > 0 && picture.rgba.size() == pixels * 4) {
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4] = picture.rgba[i * 4 + 3];
      argb[i * 4 + 1] = picture.rgba[i * 4];
      argb[i * 4 + 2] = picture.rgba[i * 4 + 1];
      argb[i * 4 + 3] = picture.rgba[i * 4 + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    const auto side = static_cast<gint32>(picture.size);
    g_variant_builder_add(&list, "(ii@ay)", side, side, bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* tooltip_variant(const std::string& tooltip) {
  const auto cut = tooltip.find('\n');
  const std::string title = tooltip.substr(0, cut);
  const std::string body = cut == std::string::npos ? std::string() : tooltip.substr(cut + 1);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
  return g_variant_new("(sa(iiay)ss)", "", &none, title.c_str(), body.c_str());
}

// The program's connections to the session bus, one per group of icons. The icons of a group share
// theirs, so the watcher receives their registrations in the order the icons were created (one
// connection delivers in order), and it closes with the last of them: a watcher forgets the items
// of a connection that left, so a group's icons leave the desktop together.
class TrayConnections {
 public:
  using Connection = std::shared_ptr<GDBusConnection>;

  Connection connection(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
    if (auto held = open_[group].lock()) return held;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address == nullptr
                               ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
      base::log::write(base::log::Level::Warn, kTrayLogTarget,
                       std::string("status-notifier: no session bus: ") + (error != nullptr ? error->message : ""));
      g_clear_error(&error);
      return nullptr;
    }
    Connection opened(bus, [](GDBusConnection* closing) {
      g_dbus_connection_close(closing, nullptr, nullptr, nullptr);
      g_object_unref(closing);
    });
    open_[group] = opened;
    return opened;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<GDBusConnection>> open_;
};

class StatusNotifierTray : public TrayIcon, public std::enable_shared_from_this<StatusNotifierTray> {
 public:
  StatusNotifierTray(host::AppHandle app, TrayOptions options, TrayConnections::Connection connection)
      : app_(std::move(app)),
        options_(std::move(options)),
        connection_(std::move(connection)),
        bus_(connection_.get()),
        path_(object_path_for(options_.id, this)) {}

  ~StatusNotifierTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (host_signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    for (const guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
  }

  // On the main loop: the objects, then the registration whenever a watcher owns its name.
  void start() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterfaceXml, &error);
    if (node == nullptr) {
      base::log::write(base::log::Level::Warn, kTrayLogTarget, std::string("status-notifier: ") + error->message);
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierTray::on_method, &StatusNotifierTray::on_property, nullptr, {}};
    const std::string menu_path = path_ + "/Menu";
    for (const auto& [interface, path] :
         {std::pair{node->interfaces[0], path_}, std::pair{node->interfaces[1], menu_path}}) {
      const guint id = g_dbus_connection_register_object(bus_, path.c_str(), interface, &vtable,
                                                         new std::weak_ptr<StatusNotifierTray>(weak_from_this()),
                                                         &StatusNotifierTray::free_handle, &error);
      if (id == 0) {
        base::log::write(base::log::Level::Warn, kTrayLogTarget, std::string("status-notifier: ") + error->message);
        g_clear_error(&error);
        continue;
      }
      registrations_.push_back(id);
    }
    g_dbus_node_info_unref(node);
    // A host that comes or goes while the watcher stays: its host signals are the reason to ask
    // the watcher again whether a host is there.
    host_signals_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &StatusNotifierTray::on_watcher_signal, new std::weak_ptr<StatusNotifierTray>(weak_from_this()),
        &StatusNotifierTray::free_handle);
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierTray::on_watcher_appeared,
        &StatusNotifierTray::on_watcher_vanished, new std::weak_ptr<StatusNotifierTray>(weak_from_this()),
        &StatusNotifierTray::free_handle);
  }

  void set_menu(std::vector<MenuItem> items) override {
    guint revision = 0;
    {
      std::lock_guard lock(mutex_);
      options_.menu = std::move(items);
      revision = ++menu_revision_;
    }
    emit(path_ + "/Menu", kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  }
  void set_picture(TrayPicture picture) override {
    {
      std::lock_guard lock(mutex_);
      options_.picture = std::move(picture);
    }
    emit(path_, kItemInterface, "NewIcon", nullptr);
  }
  void set_tooltip(std::string tooltip) override {
    {
      std::lock_guard lock(mutex_);
      if (options_.tooltip == tooltip) return;
      options_.tooltip = std::move(tooltip);
    }
    emit(path_, kItemInterface, "NewToolTip", nullptr);
  }
  void set_visible(bool visible) override {
    visible_.store(visible);
    emit(path_, kItemInterface, "NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  }
  // Shown only while a watcher is on the bus, took our item, and says a host (a panel that draws
  // the items) is registered with it: an item without a host is on no desktop.
  bool is_shown() const override {
    std::lock_guard lock(presence_mutex_);
    return presence_.watcher && presence_.item_registered && presence_.host_registered;
  }

 private:
  using Handle = std::weak_ptr<StatusNotifierTray>;

  static void free_handle(gpointer data) { delete static_cast<Handle*>(data); }

  // Signals may go out from any thread; the connection carries them in order.
  void emit(const std::string& path, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface, signal, parameters, nullptr);
  }

  // What the watcher answered of the watcher that owns its name now; answers that arrive for
  // an owner that has since gone (its generation passed) change nothing.
  struct Presence {
    std::uint64_t generation = 0;
    bool watcher = false;
    bool item_registered = false;
    bool host_registered = false;
    // Whether the log has said yet how things stand.
    bool host_answered = false;
  };
  struct Pending {
    Handle tray;
    std::uint64_t generation;
  };

  template <typename Change>
  void update_presence(std::uint64_t generation, Change change) {
    std::lock_guard lock(presence_mutex_);
    if (presence_.generation == generation) change(presence_);
  }
  std::uint64_t current_generation() const {
    std::lock_guard lock(presence_mutex_);
    return presence_.generation;
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto self = static_cast<Handle*>(data)->lock();
    if (!self) return;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->presence_mutex_);
      generation = ++self->presence_.generation;
      self->presence_ = {generation, true, false, false, self->presence_.host_answered};
    }
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           &StatusNotifierTray::on_registered, new Pending{self, generation});
    self->ask_for_host(generation);
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      if (auto self = pending->tray.lock())
        self->update_presence(pending->generation, [](Presence& p) { p.item_registered = true; });
      return;
    }
    base::log::write(base::log::Level::Warn, kTrayLogTarget,
                     std::string("the status-notifier watcher refused the icon: ") + error->message);
    g_error_free(error);
  }
  // Whether a host is registered, as the watcher's property says.
  void ask_for_host(std::uint64_t generation) {
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &StatusNotifierTray::on_host_answer,
                           new Pending{weak_from_this(), generation});
  }
  static void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    bool registered = false;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    auto self = pending->tray.lock();
    if (!self) return;
    // A watcher that cannot say counts as one without a host.
    bool was = false;
    bool answered = false;
    self->update_presence(pending->generation, [&](Presence& p) {
      was = std::exchange(p.host_registered, registered);
      answered = std::exchange(p.host_answered, true);
    });
    if (registered != was || !answered) self->tell_host(registered);
  }
  // Once per change, so the log says when closing the main window began to end the program.
  void tell_host(bool registered) const {
    base::log::write(base::log::Level::Info, kTrayLogTarget,
                     registered ? std::string("a status-notifier host shows the tray icon ") + options_.id
                                : "no status-notifier host on the session bus: the tray icon " + options_.id +
                                      " shows once one starts");
  }
  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant*, gpointer data) {
    auto self = static_cast<Handle*>(data)->lock();
    if (!self) return;
    const std::string_view name = signal;
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
      self->ask_for_host(self->current_generation());
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = static_cast<Handle*>(data)->lock();
    if (!self) return;
    bool had_host = false;
    bool answered = false;
    {
      std::lock_guard lock(self->presence_mutex_);
      had_host = self->presence_.host_registered;
      answered = self->presence_.host_answered;
      self->presence_ = {self->presence_.generation + 1, false, false, false, true};
    }
    if (had_host || !answered) self->tell_host(false);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = static_cast<Handle*>(data)->lock();
    if (!self) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "gone");
      return;
    }
    const std::string_view name = method;
    if (std::string_view(interface) == kItemInterface) {
      if (name == "Activate") {
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->options_.on_activate) self->options_.on_activate(x, y);
        return;
      }
      // The menu is exported; a secondary click, a scroll or a request to draw a menu of our own
      // has nothing to do.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    self->menu_method(name, parameters, invocation);
  }

  GVariant* menu_item_properties(std::size_t index) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const auto& item = options_.menu[index];
    if (item.separator) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }

  // Item ids on the bus: 0 the root, n the n-th entry of the menu.
  GVariant* menu_layout(gint32 parent) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
      for (std::size_t i = 0; i < options_.menu.size(); ++i) {
        GVariantBuilder empty;
        g_variant_builder_init(&empty, G_VARIANT_TYPE("av"));
        g_variant_builder_add(
            &children, "v", g_variant_new("(i@a{sv}av)", static_cast<gint32>(i + 1), menu_item_properties(i), &empty));
      }
      GVariantBuilder root;
      g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_new("(ia{sv}av)", 0, &root, &children);
    }
    return g_variant_new("(i@a{sv}av)", parent, menu_item_properties(static_cast<std::size_t>(parent - 1)), &children);
  }

  void menu_method(std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::unique_lock lock(mutex_);
    const auto valid = [&](gint32 id) { return id >= 0 && static_cast<std::size_t>(id) <= options_.menu.size(); };
    if (name == "GetLayout") {
      gint32 parent = 0, depth = 0;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      if (!valid(parent)) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such item");
        return;
      }
      GVariant* layout = menu_layout(parent);
      const guint revision = menu_revision_;
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, layout));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (id > 0 && valid(id))
          g_variant_builder_add(&list, "(i@a{sv})", id, menu_item_properties(static_cast<std::size_t>(id - 1)));
      }
      g_variant_iter_free(ids);
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &list));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* value = nullptr;
      if (id > 0 && valid(id)) {
        GVariant* props = menu_item_properties(static_cast<std::size_t>(id - 1));
        value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      lock.unlock();
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such property");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      }
    } else if (name == "Event" || name == "EventGroup") {
      std::vector<std::string> chosen;
      const auto take = [&](gint32 id, const gchar* event) {
        if (id > 0 && valid(id) && std::string_view(event) == "clicked") {
          const auto& item = options_.menu[static_cast<std::size_t>(id - 1)];
          if (!item.separator && item.enabled) chosen.push_back(item.id);
        }
      };
      if (name == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
        take(id, event);
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
      } else {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) take(id, event);
        g_variant_iter_free(events);
        lock.unlock();
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      }
      if (options_.on_menu)
        for (const auto& id : chosen) options_.on_menu(id);
    } else if (name == "AboutToShow") {
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      lock.unlock();
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* property, GError** error, gpointer data) {
    auto self = static_cast<Handle*>(data)->lock();
    if (!self) {
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "gone");
      return nullptr;
    }
    std::lock_guard lock(self->mutex_);
    const std::string_view name = property;
    if (std::string_view(interface) == kMenuInterface) {
      if (name == "Version") return g_variant_new_uint32(3);
      if (name == "TextDirection") return g_variant_new_string("ltr");
      if (name == "Status") return g_variant_new_string("normal");
      if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      const auto& o = self->options_;
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string(o.id.c_str());
      if (name == "Title") return g_variant_new_string(o.title.c_str());
      if (name == "Status") return g_variant_new_string(self->visible_.load() ? "Active" : "Passive");
      if (name == "WindowId") return g_variant_new_int32(0);
      if (name == "IconPixmap") return pixmap_variant(o.picture);
      if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmap_variant({});
      if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
          name == "AttentionMovieName")
        return g_variant_new_string("");
      if (name == "ToolTip") return tooltip_variant(o.tooltip);
      if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (name == "Menu") return g_variant_new_object_path((self->path_ + "/Menu").c_str());
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  host::AppHandle app_;
  mutable std::mutex mutex_;
  TrayOptions options_;
  TrayConnections::Connection connection_;
  GDBusConnection* bus_;
  const std::string path_;
  std::atomic<bool> visible_{true};
  guint menu_revision_ = 1;
  std::vector<guint> registrations_;
  guint watch_ = 0;
  guint host_signals_ = 0;
  mutable std::mutex presence_mutex_;
  Presence presence_;
};

}  // namespace

std::shared_ptr<TrayIcon> create_status_notifier_tray(host::AppHandle app, TrayOptions options) {
  // Only where windows are shown (the toolkit is up exactly when it has a display), and only on
  // a session bus that was handed to us: asking for one otherwise could start a bus of its own.
  if (gdk_display_get_default() == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return nullptr;
  (void)app.manage(std::make_shared<TrayConnections>());
  const auto connections = app.state<TrayConnections>();
  auto connection = connections ? (*connections)->connection(options.group) : nullptr;
  if (!connection) return nullptr;
  auto tray = std::make_shared<StatusNotifierTray>(app, std::move(options), std::move(connection));
  std::weak_ptr<StatusNotifierTray> weak = tray;
  app.post([weak] {
    if (auto self = weak.lock()) self->start();
  });
  return tray;
}

}  // namespace quillmere::desktop::tray
