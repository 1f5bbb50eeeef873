#include "platform/windows/api/standin/standin_installer.h"

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_store.h"

namespace quillmere::platform::windows::api::standin {
namespace {

constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_braced_guid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

StandinInstaller::StandinInstaller(std::shared_ptr<MachineStore> store, StandinRegistry& system_registry,
                                   std::string user_sid)
    : store_(std::move(store)), registry_(system_registry), user_sid_(std::move(user_sid)) {}

WinResult<InstallerProductEntry> StandinInstaller::enum_products(std::optional<std::string_view> product_code,
                                                                 std::uint32_t context_mask, std::uint32_t index) {
  if (product_code && !is_braced_guid(*product_code)) return std::unexpected(win_status::kInvalidParameter);
  if ((context_mask & install_context::kAll) == 0) return std::unexpected(win_status::kInvalidParameter);
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare(
      "SELECT code, context, user_sid, enumeration_status FROM installer_products "
      "WHERE ((context & ?1) != 0 OR context NOT IN (1, 2, 4)) AND state != ?2 AND (?3 IS NULL OR code_fold = ?3) "
      "ORDER BY seq LIMIT 1 OFFSET ?4");
  stmt.bind(1, static_cast<std::int64_t>(context_mask)).bind(2, install_state::kAbsent);
  if (product_code) {
    stmt.bind(3, ascii_fold(*product_code));
  } else {
    stmt.bind_null(3);
  }
  stmt.bind(4, static_cast<std::int64_t>(index));
  if (stmt.step() != SQLITE_ROW) return std::unexpected(win_status::kNoMoreItems);
  if (auto status = static_cast<WinStatus>(stmt.column_int(3)); status != 0) return std::unexpected(status);
  return InstallerProductEntry{stmt.column_text(0), static_cast<std::uint32_t>(stmt.column_int(1)),
                               stmt.column_text(2)};
}

WinResult<std::string> StandinInstaller::product_info(std::string_view product_code, std::string_view property) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare(
      "SELECT properties FROM installer_products WHERE code_fold = ? AND state != ? ORDER BY seq LIMIT 1");
  stmt.bind(1, ascii_fold(product_code)).bind(2, install_state::kAbsent);
  if (stmt.step() != SQLITE_ROW) return std::unexpected(win_status::kUnknownProduct);
  auto properties = nlohmann::json::parse(stmt.column_text(0), nullptr, false);
  if (!properties.is_object()) return std::unexpected(kUnknownProperty);
  auto it = properties.find(std::string(property));
  if (it == properties.end() || !it->is_string()) return std::unexpected(kUnknownProperty);
  return it->get<std::string>();
}

std::int32_t StandinInstaller::query_product_state(std::string_view product_code) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT state FROM installer_products WHERE code_fold = ? ORDER BY seq LIMIT 1");
  stmt.bind(1, ascii_fold(product_code));
  if (stmt.step() != SQLITE_ROW) return install_state::kUnknown;
  return static_cast<std::int32_t>(stmt.column_int(0));
}

std::uint32_t StandinInstaller::configure_product(std::string_view product_code, int /*install_level*/,
                                                  std::int32_t state, std::string_view /*command_line*/) {
  std::uint32_t exit_code = 0;
  bool removes = false;
  std::vector<std::uint32_t> contexts;
  {
    std::lock_guard lock(store_->mutex);
    auto stmt = store_->db.prepare(
        "SELECT context, configure_exit, configure_removes FROM installer_products WHERE code_fold = ? AND state != ?");
    stmt.bind(1, ascii_fold(product_code)).bind(2, install_state::kAbsent);
    while (stmt.step() == SQLITE_ROW) {
      contexts.push_back(static_cast<std::uint32_t>(stmt.column_int(0)));
      exit_code = static_cast<std::uint32_t>(stmt.column_int(1));
      removes = stmt.column_int(2) != 0;
    }
    if (contexts.empty()) return win_status::kUnknownProduct;
    if (state != install_state::kAbsent) {
      auto update = store_->db.prepare("UPDATE installer_products SET state = ? WHERE code_fold = ?");
      update.bind(1, state).bind(2, ascii_fold(product_code));
      return update.step() == SQLITE_DONE ? win_status::kSuccess : win_status::kInstallFailure;
    }
    if (removes) {
      auto remove = store_->db.prepare("DELETE FROM installer_products WHERE code_fold = ?");
      remove.bind(1, ascii_fold(product_code));
      if (remove.step() != SQLITE_DONE) return win_status::kInstallFailure;
    }
  }
  if (removes) {
    // The installer removes the product's uninstall registration with it.
    for (std::uint32_t context : contexts) {
      const RegistryRoot root =
          context == install_context::kMachine ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
      for (RegistryView view : {RegistryView::Key64, RegistryView::Key32}) {
        auto key = registry_.open_key(root, kUninstallKey, {.access = registry_access::kAllAccess, .view = view});
        if (key) (*key)->delete_tree(product_code);
      }
    }
  }
  return exit_code;
}

bool StandinInstaller::add(const InstallerProduct& product) {
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [name, value] : product.properties) properties[name] = value;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare(
      "INSERT OR REPLACE INTO installer_products(code_fold, code, context, user_sid, state, properties, "
      "configure_exit, configure_removes, enumeration_status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  stmt.bind(1, ascii_fold(product.product_code)).bind(2, product.product_code);
  stmt.bind(3, static_cast<std::int64_t>(product.context));
  stmt.bind(4, product.context == install_context::kMachine ? std::string() : user_sid_);
  stmt.bind(5, product.state).bind(6, properties.dump());
  stmt.bind(7, static_cast<std::int64_t>(product.configure_exit_code)).bind(8, product.configure_removes ? 1 : 0);
  stmt.bind(9, static_cast<std::int64_t>(product.enumeration_status));
  return stmt.step() == SQLITE_DONE;
}

std::vector<InstallerProduct> StandinInstaller::products() const {
  std::vector<InstallerProduct> out;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare(
      "SELECT code, context, state, properties, configure_exit, configure_removes, enumeration_status "
      "FROM installer_products ORDER BY seq");
  while (stmt.step() == SQLITE_ROW) {
    InstallerProduct product;
    product.product_code = stmt.column_text(0);
    product.context = static_cast<std::uint32_t>(stmt.column_int(1));
    product.state = static_cast<std::int32_t>(stmt.column_int(2));
    auto properties = nlohmann::json::parse(stmt.column_text(3), nullptr, false);
    if (properties.is_object()) {
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (it->is_string()) product.properties[it.key()] = it->get<std::string>();
      }
    }
    product.configure_exit_code = static_cast<std::uint32_t>(stmt.column_int(4));
    product.configure_removes = stmt.column_int(5) != 0;
    product.enumeration_status = static_cast<WinStatus>(stmt.column_int(6));
    out.push_back(std::move(product));
  }
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
