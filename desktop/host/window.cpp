#include "desktop/host/window.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"

namespace quillmere::desktop::host {

namespace {
// Said when a tab's page and its resources are gone for good, so whoever watches the log (a test
// of the browser mode, someone reading a report) knows the tab can no longer come back to them.
// The page id alone opens nothing: every request also needs the window's token, which is never
// logged.
void log_page_dropped(std::string_view label, std::string_view id) {
  base::log::write(base::log::Level::Info, "quillmere_desktop::transport",
                   fmt::format("browser_mode_page_dropped label={} page={}", label, id));
}

// 128 random bits, as the page writes them.
bool is_page_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

Window::Window(config::WindowDefinition definition, std::string token)
    : definition_(std::move(definition)),
      token_(std::move(token)),
      webview_(std::make_shared<bridge::Webview>(definition_.label, definition_.label)) {
  state_.visible = definition_.visible;
  state_.focused = definition_.visible && definition_.focus;
  state_.maximized = definition_.maximized;
  state_.width = definition_.width;
  state_.height = definition_.height;
  state_.decorated = definition_.decorations;
  state_.fullscreen = definition_.fullscreen;
}

std::string Window::page() const {
  auto url = definition_.url;
  if (url.empty()) url = "index.html";
  return url.front() == '/' ? url : "/" + url;
}

std::expected<PageConnection, PageRefusal> Window::connect_browser_page(std::string_view id) {
  if (!is_page_id(id)) return std::unexpected(PageRefusal::malformed);
  std::vector<std::pair<std::string, std::shared_ptr<bridge::Webview>>> dropped;
  PageConnection connection;
  {
    // Made and connected under the lock, so a tab coming back is never dropped between the two.
    std::lock_guard lock(pages_mutex_);
    if (pages_closed_) return std::unexpected(PageRefusal::closed);
    auto found = browser_pages_.find(id);
    if (found == browser_pages_.end()) {
      if (browser_pages_.size() >= kMaxBrowserPages) {
        std::erase_if(browser_pages_, [&](const auto& entry) {
          if (!entry.second->is_gone()) return false;
          dropped.emplace_back(entry.first, entry.second);
          return true;
        });
      }
      if (browser_pages_.size() >= kMaxBrowserPages) return std::unexpected(PageRefusal::tooMany);
      found = browser_pages_.emplace(std::string(id), std::make_shared<bridge::Webview>(label(), label())).first;
    }
    connection = {found->second, found->second->connect()};
  }
  for (const auto& [dropped_id, page] : dropped) {
    page->close();
    log_page_dropped(label(), dropped_id);
  }
  return connection;
}

std::shared_ptr<bridge::Webview> Window::browser_page(std::string_view id) const {
  std::lock_guard lock(pages_mutex_);
  auto found = browser_pages_.find(id);
  return found == browser_pages_.end() ? nullptr : found->second;
}

bool Window::drop_browser_page(std::string_view id, std::uint64_t generation) {
  std::shared_ptr<bridge::Webview> page;
  {
    std::lock_guard lock(pages_mutex_);
    auto found = browser_pages_.find(id);
    if (found == browser_pages_.end() || !found->second->gone_since(generation)) return false;
    page = std::move(found->second);
    browser_pages_.erase(found);
  }
  // Closed outside the lock: closing a resource may take its time.
  page->close();
  log_page_dropped(label(), id);
  return true;
}

std::vector<std::shared_ptr<bridge::Webview>> Window::pages() const {
  std::lock_guard lock(pages_mutex_);
  std::vector<std::shared_ptr<bridge::Webview>> all{webview_};
  for (const auto& [id, page] : browser_pages_) all.push_back(page);
  return all;
}

void Window::close_pages() {
  std::map<std::string, std::shared_ptr<bridge::Webview>, std::less<>> pages;
  {
    std::lock_guard lock(pages_mutex_);
    pages_closed_ = true;
    pages.swap(browser_pages_);
  }
  webview_->close();
  for (const auto& [id, page] : pages) page->close();
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Window::update(const std::function<void(State&)>& change) {
  std::shared_ptr<WindowDriver> driver;
  State before;
  State after;
  {
    std::lock_guard lock(mutex_);
    before = state_;
    change(state_);
    after = state_;
    driver = driver_;
  }
  if (driver && before != after) driver->changed(*this, before, after);
}

void Window::record(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

void Window::perform(Action action) {
  std::shared_ptr<WindowDriver> driver;
  {
    std::lock_guard lock(mutex_);
    driver = driver_;
  }
  if (driver) driver->perform(*this, action);
}

void Window::set_driver(std::shared_ptr<WindowDriver> driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
}

}  // namespace quillmere::desktop::host
