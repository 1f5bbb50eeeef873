#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quillmere::desktop::bridge {

// Something a page holds by id (a downloaded update, an open store) until it closes it.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() {}
};

// The per-page table of resources, addressed by small ids that are never reused.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    auto rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
  }
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // Removes and closes; false when no such id.
  bool close(std::uint32_t rid) {
    std::shared_ptr<Resource> item;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(rid);
      if (it == items_.end()) return false;
      item = std::move(it->second);
      items_.erase(it);
    }
    item->close();
    return true;
  }
  void clear() {
    std::map<std::uint32_t, std::shared_ptr<Resource>> items;
    {
      std::lock_guard lock(mutex_);
      items.swap(items_);
    }
    for (auto& [rid, item] : items) item->close();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::uint32_t next_ = 1;
};

}  // namespace quillmere::desktop::bridge
