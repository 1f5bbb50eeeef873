// A status-notifier watcher and host in miniature, for the tray test on a private session bus.
// It takes the watcher's name, writes one line for each icon that registers, and answers lines
// on its standard input the way a desktop panel would act on the icons:
//   activate <id> <x> <y>   a primary click on the icon at that screen point
//   status <id>             the icon's Status
//   tooltip <id>            the icon's ToolTip heading and body (line feeds written as "\n")
//   menu <id>               the labels of the icon's exported menu, joined by "|"
//   choose <id> <label>     a click on the menu entry with that label
//   host on|off             a host (the panel that draws the icons) registers or leaves, as the
//                           watcher's IsStatusNotifierHostRegistered and its signals tell
//   icons                   the ids of the icons a panel shows (Status not Passive), in the order
//                           a panel lists them: the order they registered in
// As a desktop's watcher does, it forgets the icons of a connection that leaves the bus.
// Each answer is one line; "error ..." when the icon or the call failed. Started with
// "--no-host" it is a watcher that no host has registered with (until "host on").

#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

struct Item {
  std::string bus_name;
  std::string path;
};

struct Watcher {
  GDBusConnection* bus = nullptr;
  std::map<std::string, Item> items;                 // by Id: the last to register with it
  std::vector<std::pair<std::string, Item>> listed;  // (Id, item) in the order they registered
  GMainLoop* loop = nullptr;
  bool host = true;
};

GVariant* get_property(Watcher& watcher, const Item& item, const char* interface, const char* name,
                       const std::string& path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      watcher.bus, item.bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::cout << "error " << error->message << std::endl;
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
  GVariant* id = get_property(watcher, item, "org.kde.StatusNotifierItem", "Id", item.path);
  if (id == nullptr) return;
  const std::string name = g_variant_get_string(id, nullptr);
  g_variant_unref(id);
  watcher.items[name] = item;
  watcher.listed.emplace_back(name, item);
  std::cout << "registered id=" << name << std::endl;
}

// A connection that left the bus takes its icons with it.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  if (new_owner[0] != '\0') return;
  std::erase_if(watcher.listed, [&](const auto& entry) {
    if (entry.second.bus_name != name) return false;
    std::cout << "unregistered id=" << entry.first << std::endl;
    return true;
  });
  std::erase_if(watcher.items, [&](const auto& entry) { return entry.second.bus_name == name; });
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(watcher.host);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& [id, item] : watcher.items) g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&list);
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// (label, id) of each entry of the exported menu.
std::vector<std::pair<std::string, gint32>> menu_entries(Watcher& watcher, const Item& item) {
  std::vector<std::pair<std::string, gint32>> entries;
  GVariant* menu = get_property(watcher, item, "org.kde.StatusNotifierItem", "Menu", item.path);
  if (menu == nullptr) return entries;
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(watcher.bus, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::cout << "error " << error->message << std::endl;
    g_error_free(error);
    return entries;
  }
  guint revision = 0;
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root_id, &root_props, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entries.emplace_back(label, id);
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_props);
  g_variant_unref(reply);
  return entries;
}

void command(Watcher& watcher, const std::string& line) {
  std::istringstream words(line);
  std::string verb, id;
  words >> verb >> id;
  if (verb == "quit") {
    g_main_loop_quit(watcher.loop);
    return;
  }
  if (verb == "host") {
    watcher.host = id == "on";
    g_dbus_connection_emit_signal(watcher.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  watcher.host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(watcher.bus, nullptr, nullptr);
    std::cout << "host " << (watcher.host ? "on" : "off") << std::endl;
    return;
  }
  if (verb == "icons") {
    std::string shown;
    for (const auto& [name, item] : watcher.listed) {
      GVariant* status = get_property(watcher, item, "org.kde.StatusNotifierItem", "Status", item.path);
      if (status == nullptr) return;
      if (std::string(g_variant_get_string(status, nullptr)) != "Passive") shown += " " + name;
      g_variant_unref(status);
    }
    std::cout << "icons" << shown << std::endl;
    return;
  }
  const auto found = watcher.items.find(id);
  if (found == watcher.items.end()) {
    std::cout << "error no icon " << id << std::endl;
    return;
  }
  const Item& item = found->second;
  if (verb == "activate") {
    gint32 x = 0, y = 0;
    words >> x >> y;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(watcher.bus, item.bus_name.c_str(), item.path.c_str(),
                                                  "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      std::cout << "error " << error->message << std::endl;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
    std::cout << "activated id=" << id << std::endl;
  } else if (verb == "status") {
    if (GVariant* status = get_property(watcher, item, "org.kde.StatusNotifierItem", "Status", item.path)) {
      std::cout << "status id=" << id << " " << g_variant_get_string(status, nullptr) << std::endl;
      g_variant_unref(status);
    }
  } else if (verb == "tooltip") {
    if (GVariant* tip = get_property(watcher, item, "org.kde.StatusNotifierItem", "ToolTip", item.path)) {
      const gchar* title = nullptr;
      const gchar* body = nullptr;
      g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
      std::cout << "tooltip id=" << id << " title=" << escaped(title) << " body=" << escaped(body) << std::endl;
      g_variant_unref(tip);
    }
  } else if (verb == "menu") {
    std::string labels;
    for (const auto& [label, entry] : menu_entries(watcher, item)) labels += (labels.empty() ? "" : "|") + label;
    std::cout << "menu id=" << id << " " << labels << std::endl;
  } else if (verb == "choose") {
    std::string wanted;
    std::getline(words >> std::ws, wanted);
    for (const auto& [label, entry] : menu_entries(watcher, item)) {
      if (label != wanted) continue;
      GVariant* menu = get_property(watcher, item, "org.kde.StatusNotifierItem", "Menu", item.path);
      const std::string menu_path = g_variant_get_string(menu, nullptr);
      g_variant_unref(menu);
      GVariant* reply =
          g_dbus_connection_call_sync(watcher.bus, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                      "Event", g_variant_new("(isvu)", entry, "clicked", g_variant_new_int32(0), 0u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      std::cout << "chosen id=" << id << " " << wanted << std::endl;
      return;
    }
    std::cout << "error no entry " << wanted << std::endl;
  } else {
    std::cout << "error unknown " << verb << std::endl;
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& watcher = *static_cast<Watcher*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(watcher.loop);
    return FALSE;
  }
  std::string text(line != nullptr ? line : "");
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) command(watcher, text);
  return TRUE;
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) { std::cout << "watcher ready" << std::endl; }
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  std::cout << "error the watcher name is taken" << std::endl;
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  Watcher watcher;
  watcher.host = !(argc == 2 && std::string(argv[1]) == "--no-host");
  GError* error = nullptr;
  watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (watcher.bus == nullptr) {
    std::cerr << "no session bus: " << error->message << "\n";
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  g_dbus_connection_register_object(watcher.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher,
                                    nullptr, nullptr);
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_signal_subscribe(watcher.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed,
                                     &watcher, nullptr);
  g_bus_own_name_on_connection(watcher.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_name_acquired, on_name_lost, &watcher, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &watcher);
  g_main_loop_run(watcher.loop);
  g_io_channel_unref(input);
  g_dbus_node_info_unref(node);
  g_object_unref(watcher.bus);
  return 0;
}
