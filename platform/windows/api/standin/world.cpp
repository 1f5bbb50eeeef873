#include "platform/windows/api/standin/world.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text/utf8_text.h"
#include "platform/host/paths.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_installer.h"
#include "platform/windows/api/standin/sqlite_database.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::optional<std::pair<RegistryRoot, std::string>> split_root(std::string_view key) {
  const std::size_t end = key.find('\\');
  const std::string root = registry_name_fold(key.substr(0, end));
  const std::string rest = end == std::string_view::npos ? std::string() : std::string(key.substr(end + 1));
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") return std::pair{RegistryRoot::LocalMachine, rest};
  if (root == "HKEY_CURRENT_USER" || root == "HKCU") return std::pair{RegistryRoot::CurrentUser, rest};
  if (root == "HKEY_CLASSES_ROOT" || root == "HKCR") return std::pair{RegistryRoot::ClassesRoot, rest};
  if (root == "HKEY_USERS" || root == "HKU") return std::pair{RegistryRoot::Users, rest};
  return std::nullopt;
}

std::expected<RegistryValue, std::string> read_value(const Json& entry) {
  if (!entry.is_object() || !entry.contains("name") || !entry.contains("type")) {
    return std::unexpected("a value needs a name and a type");
  }
  RegistryValue value;
  value.name = entry.at("name").get<std::string>();
  const Json& type = entry.at("type");
  if (type.is_number_unsigned()) {
    value.type = static_cast<RegistryValueType>(type.get<std::uint32_t>());
  } else if (auto parsed = parse_registry_value_type_name(type.get<std::string>())) {
    value.type = *parsed;
  } else {
    return std::unexpected("unknown value type " + type.dump());
  }
  if (entry.contains("hex")) {
    auto bytes = from_hex(entry.at("hex").get<std::string>());
    if (!bytes) return std::unexpected("value " + value.name + ": hex data is not hexadecimal");
    value.data = std::move(*bytes);
    return value;
  }
  const Json data = entry.value("data", Json());
  switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
      value.data = registry_string_data(data.get<std::string>());
      break;
    case RegistryValueType::Link:
      value.data = registry_link_data(data.get<std::string>());
      break;
    case RegistryValueType::MultiString:
      value.data = registry_multi_string_data(data.get<std::vector<std::string>>());
      break;
    case RegistryValueType::Dword:
      value.data = registry_dword_data(data.get<std::uint32_t>());
      break;
    case RegistryValueType::DwordBigEndian:
      value.data = registry_dword_big_endian_data(data.get<std::uint32_t>());
      break;
    case RegistryValueType::Qword:
      value.data = registry_qword_data(data.get<std::uint64_t>());
      break;
    default: {
      auto bytes = from_hex(data.is_string() ? data.get<std::string>() : std::string());
      if (!bytes) return std::unexpected("value " + value.name + ": data is not hexadecimal");
      value.data = std::move(*bytes);
    }
  }
  return value;
}

Json write_value(const RegistryValue& value) {
  Json entry = {{"name", value.name}, {"type", registry_value_type_name(value.type)}};
  const std::string text = decode_registry_utf16(value.data);
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\0') trimmed.pop_back();
  switch (value.type) {
    case RegistryValueType::String:
    case RegistryValueType::ExpandString:
      if (registry_string_data(trimmed) == value.data) return entry["data"] = trimmed, entry;
      break;
    case RegistryValueType::Link:
      if (registry_link_data(text) == value.data) return entry["data"] = text, entry;
      break;
    case RegistryValueType::MultiString: {
      std::vector<std::string> parts;
      std::string current;
      for (char c : trimmed) {
        if (c == '\0') {
          parts.push_back(std::move(current));
          current.clear();
        } else {
          current += c;
        }
      }
      if (registry_multi_string_data(parts) == value.data) return entry["data"] = parts, entry;
      break;
    }
    case RegistryValueType::Dword:
      if (value.data.size() == 4) {
        return entry["data"] = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                               static_cast<std::uint32_t>(value.data[3]) << 24,
               entry;
      }
      break;
    case RegistryValueType::DwordBigEndian:
      if (value.data.size() == 4) {
        return entry["data"] = static_cast<std::uint32_t>(value.data[0]) << 24 | value.data[1] << 16 |
                               value.data[2] << 8 | value.data[3],
               entry;
      }
      break;
    case RegistryValueType::Qword:
      if (value.data.size() == 8) {
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < 8; ++i) number |= static_cast<std::uint64_t>(value.data[i]) << (8 * i);
        return entry["data"] = number, entry;
      }
      break;
    default:
      return entry["data"] = to_hex(value.data), entry;
  }
  entry["hex"] = to_hex(value.data);
  return entry;
}

RegistryView read_view(const Json& entry) {
  const std::string view = entry.value("view", std::string());
  if (view == "32") return RegistryView::Key32;
  if (view == "64") return RegistryView::Key64;
  return RegistryView::Default;
}

// Creates the keys of a registry list below a base and sets their values.
template <typename CreateKey>
Status import_keys(const Json& keys, std::string_view where, CreateKey&& create_key) {
  if (!keys.is_array()) return std::unexpected(std::string(where) + " must be a list");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json& entry = keys[i];
    const std::string label = std::string(where) + "[" + std::to_string(i) + "]";
    if (!entry.is_object() || !entry.contains("key")) return std::unexpected(label + ": no key");
    auto key = create_key(entry.at("key").get<std::string>(), read_view(entry));
    if (!key) return std::unexpected(label + ": cannot create the key: status " + std::to_string(key.error()));
    for (const Json& item : entry.value("values", Json::array())) {
      auto value = read_value(item);
      if (!value) return std::unexpected(label + ": " + value.error());
      if (WinStatus status = (*key)->set_value(value->name, value->type, value->data); status != 0) {
        return std::unexpected(label + ": cannot set " + value->name + ": status " + std::to_string(status));
      }
    }
  }
  return {};
}

std::uint32_t read_context(const Json& entry) {
  if (entry.contains("context") && entry.at("context").is_number_unsigned()) {
    return entry.at("context").get<std::uint32_t>();
  }
  const std::string context = entry.value("context", std::string("machine"));
  if (context == "userManaged") return install_context::kUserManaged;
  if (context == "userUnmanaged") return install_context::kUserUnmanaged;
  return install_context::kMachine;
}

Json context_name(std::uint32_t context) {
  if (context == install_context::kUserManaged) return "userManaged";
  if (context == install_context::kUserUnmanaged) return "userUnmanaged";
  if (context == install_context::kMachine) return "machine";
  return context;
}

Status import_tables(StandinMachine& machine, const Json& world) {
  // Sections are copied out first: items() of a temporary would dangle.
  const Json environment = world.value("environment", Json::object());
  for (const auto& [name, value] : environment.items()) {
    bool ok = value.is_null() ? machine.remove_environment_variable(name)
                              : machine.set_environment_variable(name, value.get<std::string>());
    if (!ok) return std::unexpected("environment: cannot set " + name);
  }
  const Json folders = world.value("knownFolders", Json::object());
  for (const auto& [name, value] : folders.items()) {
    auto folder = parse_known_folder_name(name);
    if (!folder) return std::unexpected("knownFolders: unknown folder " + name);
    std::optional<std::string> windows_path;
    if (!value.is_null()) windows_path = value.get<std::string>();
    if (!machine.set_known_folder(*folder, windows_path)) return std::unexpected("knownFolders: cannot set " + name);
  }
  const Json drives = world.value("drives", Json::object());
  for (const auto& [root, host] : drives.items()) {
    if (!machine.map_drive(root, host.get<std::string>())) return std::unexpected("drives: cannot map " + root);
  }
  for (const Json& entry : world.value("installer", Json::array())) {
    InstallerProduct product;
    product.product_code = entry.at("productCode").get<std::string>();
    product.context = read_context(entry);
    product.state = entry.value("state", install_state::kDefault);
    const Json properties = entry.value("properties", Json::object());
    for (const auto& [name, value] : properties.items()) {
      product.properties[name] = value.get<std::string>();
    }
    product.configure_exit_code = entry.value("configureExitCode", 0u);
    product.configure_removes = entry.value("configureRemoves", true);
    product.enumeration_status = entry.value("enumerationStatus", 0u);
    if (!machine.add_installer_product(product)) {
      return std::unexpected("installer: cannot add " + product.product_code);
    }
  }
  return {};
}

Status import_files(StandinMachine& machine, const Json& world) {
  for (const Json& entry : world.value("files", Json::array())) {
    const std::string windows_path = entry.at("path").get<std::string>();
    if (entry.value("directory", false)) {
      auto host = machine.to_host(windows_path);
      if (!host || platform::host::create_owner_only_directories(*host))
        return std::unexpected("files: cannot create " + windows_path);
      continue;
    }
    if (entry.contains("sql")) {
      // A database the machine's programs keep (a browser's history), made from its statements so
      // that a world stays readable; one file, without a write-ahead log beside it.
      auto host = machine.to_host(windows_path);
      std::error_code ec;
      if (!host || (fs::remove(*host, ec), ec) || platform::host::create_owner_only_directories(host->parent_path())) {
        return std::unexpected("files: cannot write " + windows_path);
      }
      auto database = SqliteDatabase::open(*host, true);
      if (!database) return std::unexpected("files: cannot write " + windows_path);
      if (database->exec("PRAGMA journal_mode=DELETE;") != 0 || database->exec(entry.at("sql").get<std::string>()) != 0) {
        return std::unexpected("files: " + windows_path + ": " + database->last_error());
      }
      continue;
    }
    std::string content;
    if (entry.contains("hex")) {
      auto bytes = from_hex(entry.at("hex").get<std::string>());
      if (!bytes) return std::unexpected("files: " + windows_path + ": hex data is not hexadecimal");
      content.assign(bytes->begin(), bytes->end());
    } else {
      content = entry.value("content", std::string());
    }
    if (!machine.write_file(windows_path, content)) return std::unexpected("files: cannot write " + windows_path);
  }
  for (const Json& entry : world.value("tools", Json::array())) {
    const std::string windows_path = entry.at("path").get<std::string>();
    bool ok = entry.contains("script")
                  ? machine.install_tool_script(windows_path, entry.at("script").get<std::string>())
                  : machine.map_tool(windows_path, entry.at("program").get<std::string>());
    if (!ok) return std::unexpected("tools: cannot install " + windows_path);
  }
  return {};
}

Status import_registry(StandinMachine& machine, const Json& world) {
  StandinRegistry& registry = machine.system_registry();
  const RegistryOpenOptions all{.access = registry_access::kAllAccess};
  auto create = [&](const std::string& key, RegistryView view) -> WinResult<RegistryKeyPtr> {
    auto split = split_root(key);
    if (!split) return std::unexpected(win_status::kInvalidParameter);
    RegistryOpenOptions options = all;
    options.view = view;
    options.open_link = true;
    return registry.create_key(split->first, split->second, options);
  };
  if (auto status = import_keys(world.value("registry", Json::array()), "registry", create); !status) return status;

  const Json hives = world.value("appHives", Json::array());
  for (std::size_t i = 0; i < hives.size(); ++i) {
    const std::string file = hives[i].at("file").get<std::string>();
    auto host = machine.to_host(file);
    if (!host || platform::host::create_owner_only_directories(host->parent_path()) ||
        !StandinRegistry::create_app_hive(*host, machine.clock())) {
      return std::unexpected("appHives: cannot create " + file);
    }
    auto root = registry.load_app_key(file, registry_access::kAllAccess);
    if (!root) return std::unexpected("appHives: cannot load " + file);
    auto create_below = [&](const std::string& key, RegistryView) { return (*root)->create_subkey(key, all); };
    if (auto status = import_keys(hives[i].value("registry", Json::array()), "appHives", create_below); !status) {
      return status;
    }
  }

  // Key times last: creating children touches their parents.
  for (const Json& entry : world.value("registry", Json::array())) {
    if (!entry.contains("lastWriteMs")) continue;
    auto split = split_root(entry.at("key").get<std::string>());
    if (!split || !registry.set_last_write_time(split->first, split->second, read_view(entry),
                                                filetime_from_unix_ms(entry.at("lastWriteMs").get<std::int64_t>()))) {
      return std::unexpected("registry: cannot set the time of " + entry.at("key").get<std::string>());
    }
  }
  for (const Json& entry : world.value("registryFaults", Json::array())) {
    RegistryFault fault;
    fault.key_path = entry.at("key").get<std::string>();
    if (auto split = split_root(fault.key_path); split && split->first == RegistryRoot::LocalMachine) {
      fault.key_path = "HKEY_LOCAL_MACHINE\\" + split->second;
    } else if (split && split->first == RegistryRoot::CurrentUser) {
      fault.key_path = "HKEY_USERS\\" + machine.user_sid() + "\\" + split->second;
    } else if (split && split->first == RegistryRoot::Users) {
      fault.key_path = "HKEY_USERS\\" + split->second;
    }
    if (entry.contains("value") && !entry.at("value").is_null())
      fault.value_name = entry.at("value").get<std::string>();
    fault.operation = entry.value("operation", std::string("any"));
    fault.code = entry.value("code", win_status::kAccessDenied);
    if (!registry.inject_fault(fault)) return std::unexpected("registryFaults: cannot add " + fault.key_path);
  }
  return {};
}

// Every key below an opened key, depth first in enumeration order, links not followed.
void dump_keys(RegistryKey& key, const std::string& path, Json& out) {
  Json entry = {{"key", path}};
  if (auto info = key.query_info()) entry["lastWriteMs"] = unix_ms_from_filetime(info->last_write_time);
  Json values = Json::array();
  for (std::uint32_t i = 0;; ++i) {
    auto value = key.enum_value(i);
    if (!value) break;
    values.push_back(write_value(*value));
  }
  if (!values.empty()) entry["values"] = std::move(values);
  out.push_back(std::move(entry));
  for (std::uint32_t i = 0;; ++i) {
    auto name = key.enum_key(i);
    if (!name) break;
    auto child = key.open_subkey(*name, {.access = registry_access::kRead, .open_link = true});
    if (child) dump_keys(**child, path.empty() ? *name : path + "\\" + *name, out);
  }
}

bool is_app_hive_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in && std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16);
}

}  // namespace

Status import_world(StandinMachine& machine, const Json& world) {
  if (!world.is_object()) return std::unexpected("a world description is a JSON object");
  try {
    if (auto status = import_tables(machine, world); !status) return status;
    if (auto status = import_files(machine, world); !status) return status;
    if (auto status = import_registry(machine, world); !status) return status;
    return machine.extensions().import_world(world);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("world description: ") + error.what());
  }
}

std::expected<std::unique_ptr<StandinMachine>, std::string> open_machine_with_world(const fs::path& folder,
                                                                                    const fs::path& world_file,
                                                                                    const platform::host::Clock& clock) {
  std::ifstream in(world_file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + world_file.string());
  Json world = Json::parse(in, nullptr, false);
  if (world.is_discarded()) return std::unexpected(world_file.string() + " is not JSON");
  StandinMachineOptions options;
  if (world.is_object() && world.contains("machine")) {
    const Json& section = world.at("machine");
    options.user_name = section.value("userName", options.user_name);
    options.user_sid = section.value("userSid", options.user_sid);
    options.computer_name = section.value("computerName", options.computer_name);
  }
  auto machine = StandinMachine::open(folder, clock, options);
  if (!machine) return machine;
  if (auto status = import_world(**machine, world); !status) return std::unexpected(status.error());
  return machine;
}

fs::path standin_fixture_world(std::string_view name) {
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  return fs::path(source ? source : ".") / "platform/windows/api/standin/testdata" / name;
}

Json dump_world(StandinMachine& machine) {
  Json world = Json::object();
  world["machine"] = {{"userName", machine.user_name()},
                      {"userSid", machine.user_sid()},
                      {"computerName", machine.environment_variable("COMPUTERNAME").value_or("")}};
  Json environment = Json::object();
  for (const auto& [name, value] : machine.environment()) environment[name] = value;
  world["environment"] = std::move(environment);
  Json folders = Json::object();
  for (const auto& [folder, windows_path] : machine.known_folders()) {
    folders[std::string(known_folder_name(folder))] = windows_path ? Json(*windows_path) : Json();
  }
  world["knownFolders"] = std::move(folders);
  Json drives = Json::object();
  for (const auto& [root, host] : machine.drives()) drives[root] = host.string();
  world["drives"] = std::move(drives);

  // Tool scripts and application hives are dumped in their own sections.
  Json tools = Json::array();
  std::vector<fs::path> skipped;
  for (const auto& tool : machine.tools()) {
    if (tool.host_program.is_relative()) {
      const fs::path script = machine.folder() / tool.host_program;
      std::ifstream in(script, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      tools.push_back({{"path", tool.windows_path}, {"script", text.str()}});
      skipped.push_back(script.lexically_normal());
    } else {
      tools.push_back({{"path", tool.windows_path}, {"program", tool.host_program.string()}});
    }
  }
  Json files = Json::array();
  Json hives = Json::array();
  std::vector<std::pair<std::string, fs::path>> entries;
  for (const auto& [root, host] : machine.drives()) {
    const fs::path base = host.is_relative() ? machine.folder() / host : host;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto windows_path = machine.to_windows(it->path())) entries.emplace_back(*windows_path, it->path());
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [windows_path, host] : entries) {
    std::error_code ec;
    if (std::find(skipped.begin(), skipped.end(), host.lexically_normal()) != skipped.end()) continue;
    if (fs::is_directory(fs::symlink_status(host, ec))) {
      if (fs::is_empty(host, ec)) files.push_back({{"path", windows_path}, {"directory", true}});
      continue;
    }
    if (!fs::is_regular_file(fs::symlink_status(host, ec))) continue;
    if (is_app_hive_file(host)) {
      if (auto root = machine.system_registry().load_app_key(windows_path, registry_access::kRead)) {
        Json keys = Json::array();
        dump_keys(**root, "", keys);
        for (auto& key : keys) key.erase("lastWriteMs");
        hives.push_back({{"file", windows_path}, {"registry", std::move(keys)}});
        continue;
      }
    }
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (base::text::is_valid_utf8(content)) {
      files.push_back({{"path", windows_path}, {"content", content}});
    } else {
      files.push_back({{"path", windows_path},
                       {"hex", to_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})}});
    }
  }
  world["files"] = std::move(files);

  Json registry = Json::array();
  for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::Users}) {
    auto key = machine.system_registry().open_key(root, "", {.access = registry_access::kRead, .open_link = true});
    if (key) dump_keys(**key, root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS", registry);
  }
  world["registry"] = std::move(registry);
  world["appHives"] = std::move(hives);
  Json faults = Json::array();
  for (const auto& fault : machine.system_registry().faults()) {
    faults.push_back({{"key", fault.key_path},
                      {"value", fault.value_name ? Json(*fault.value_name) : Json()},
                      {"operation", fault.operation},
                      {"code", fault.code}});
  }
  world["registryFaults"] = std::move(faults);
  Json products = Json::array();
  for (const auto& product : machine.installer_products()) {
    Json properties = Json::object();
    for (const auto& [name, value] : product.properties) properties[name] = value;
    products.push_back({{"productCode", product.product_code},
                        {"context", context_name(product.context)},
                        {"state", product.state},
                        {"properties", std::move(properties)},
                        {"configureExitCode", product.configure_exit_code},
                        {"configureRemoves", product.configure_removes},
                        {"enumerationStatus", product.enumeration_status}});
  }
  world["installer"] = std::move(products);
  world["tools"] = std::move(tools);
  machine.extensions().dump_world(world);
  return world;
}

}  // namespace quillmere::platform::windows::api::standin
