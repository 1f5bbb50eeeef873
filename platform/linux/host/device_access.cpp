#include "platform/host/device_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere::platform::host {
namespace {

// The probe's bounds: how much of the root is listed to find a sample, how
// many entries each side reads, for how long, and with how many readers.
constexpr std::size_t kListedFolderLimit = 24;
constexpr std::size_t kSampleLimit = 160;
constexpr auto kGatherBudget = std::chrono::milliseconds(120);
constexpr auto kPhaseBudget = std::chrono::milliseconds(80);
constexpr std::size_t kPhaseReadLimit = 8192;
constexpr std::size_t kConcurrentReaders = 4;
constexpr std::size_t kStatusesPerFolder = 8;
constexpr std::size_t kFileReadBytes = 4096;

struct SampleEntry {
  std::string path;
  bool folder = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Folders still to list and entries to read, breadth first from the root, on
// the root's device only. An entry read here (a listed folder) is no sample:
// its blocks are in memory now.
std::vector<SampleEntry> gather_sample(const std::string& root, dev_t device, const MonotonicClock& clock) {
  const auto deadline = clock() + kGatherBudget;
  std::vector<SampleEntry> sample;
  std::deque<std::string> folders{root};
  std::size_t listed = 0;
  // The root is listed whatever the time: on a busy machine the budget can pass before this thread
  // runs at all, and an empty sample would call a large root too small to sample.
  while (!folders.empty() && listed < kListedFolderLimit && sample.size() < kSampleLimit &&
         (listed == 0 || clock() < deadline)) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_dev != device) continue;
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (dir == nullptr) continue;
    ++listed;
    const std::string prefix = folder.back() == '/' ? folder : folder + '/';
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat child {};
        if (::fstatat(fd.get(), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(child.st_mode) ? DT_DIR : S_ISREG(child.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        folders.push_back(prefix + entry->d_name);
      } else if (type == DT_REG && sample.size() < kSampleLimit) {
        sample.push_back({prefix + entry->d_name, false});
      }
    }
    ::closedir(dir);
  }
  // Folders found but not listed are read as the walk reads them: listed, and
  // a few of their entries' statuses taken.
  for (auto& folder : folders) {
    if (sample.size() >= kSampleLimit) break;
    sample.push_back({std::move(folder), true});
  }
  return sample;
}

// One read of the sample as a scan makes it. False when the entry is gone,
// unreadable or on another device: it counts for neither side.
bool read_entry(const SampleEntry& entry, dev_t device, std::size_t pass) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (entry.folder ? O_DIRECTORY : 0);
  // A file's block is read past the page cache, so a sample read before (by
  // an earlier probe or scan) still measures the device. A file system that
  // cannot read so is read through the cache.
  if (!entry.folder) flags |= O_DIRECT;
  int opened = ::open(entry.path.c_str(), flags);
  if (opened < 0 && errno == EINVAL && !entry.folder) opened = ::open(entry.path.c_str(), flags & ~O_DIRECT);
  Descriptor fd(opened);
  if (fd.get() < 0) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_dev != device) return false;
  if (!entry.folder) {
    if (!S_ISREG(status.st_mode)) return false;
    // Each pass over the sample reads another block of a file that has several.
    const auto blocks = static_cast<std::uint64_t>(status.st_size) / kFileReadBytes;
    const auto offset = static_cast<off_t>(blocks == 0 ? 0 : (pass * 7919 % blocks) * kFileReadBytes);
    alignas(kFileReadBytes) static thread_local std::array<char, kFileReadBytes> buffer;
    if (::pread(fd.get(), buffer.data(), buffer.size(), offset) >= 0) return true;
    if (errno != EINVAL) return false;
    Descriptor cached(::open(entry.path.c_str(), (flags & ~O_DIRECT)));
    return cached.get() >= 0 && ::pread(cached.get(), buffer.data(), buffer.size(), offset) >= 0;
  }
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (dir == nullptr) return false;
  std::size_t statuses = 0;
  while (const dirent* child = ::readdir(dir)) {
    if (statuses >= kStatusesPerFolder) continue;
    if (std::strcmp(child->d_name, ".") == 0 || std::strcmp(child->d_name, "..") == 0) continue;
    struct stat child_status {};
    (void)::fstatat(fd.get(), child->d_name, &child_status, AT_SYMLINK_NOFOLLOW);
    ++statuses;
  }
  ::closedir(dir);
  return true;
}

std::uint64_t elapsed_ns(const MonotonicClock& clock, MonotonicTime start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start).count());
}

// Reads `entries` with `readers` threads until the phase's time or its reads
// are used up: the reads finished and the wall time they took. A small sample
// is read again (its files' blocks only, past the cache) so that each phase
// lasts long enough for its rate to hold.
std::pair<std::uint64_t, std::uint64_t> run_phase(const std::vector<const SampleEntry*>& entries, dev_t device,
                                                  std::size_t readers, const MonotonicClock& clock) {
  const bool any_file = std::ranges::any_of(entries, [](const SampleEntry* e) { return !e->folder; });
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  const auto start = clock();
  const auto deadline = start + kPhaseBudget;
  // The budget ends a phase once it has read enough for a rate: a busy machine that leaves the
  // readers little of the 80 ms must not make a large root look too small. A device slower than
  // that still ends the phase.
  const auto last_chance = start + kPhaseBudget * 5;
  const auto read_some = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (entries.empty() || i >= kPhaseReadLimit) return;
      const auto now = clock();
      if (now >= last_chance || (now >= deadline && done.load() >= kMinimumProbeReads)) return;
      const std::size_t pass = i / entries.size();
      if (pass > 0 && !any_file) return;
      const SampleEntry& entry = *entries[i % entries.size()];
      if (pass > 0 && entry.folder) continue;  // a folder read again is read from memory
      if (read_entry(entry, device, pass)) done.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t r = 1; r < readers; ++r) {
    try {
      threads.emplace_back(read_some);
    } catch (const std::system_error&) {
      break;
    }
  }
  read_some();
  for (auto& thread : threads) thread.join();
  return {done.load(), elapsed_ns(clock, start)};
}

std::optional<DeviceAccessVerdict> measure(const std::string& root, dev_t device, const MonotonicClock& clock) {
  const auto sample = gather_sample(root, device, clock);
  // Alternate entries go to each side, so both read from the same places.
  std::vector<const SampleEntry*> serial;
  std::vector<const SampleEntry*> concurrent;
  for (std::size_t i = 0; i < sample.size(); ++i) (i % 2 == 0 ? serial : concurrent).push_back(&sample[i]);
  const auto once = [&] {
    DeviceProbeTimings timings;
    std::tie(timings.serial_reads, timings.serial_ns) = run_phase(serial, device, 1, clock);
    timings.readers = kConcurrentReaders;
    // Reads served from memory decide the verdict alone: four readers would only take their 80 ms
    // to say so again, on every scan, since such a verdict is not kept.
    if (auto from_memory = judge_device_probe(timings); from_memory && from_memory->reason == "cached") {
      return from_memory;
    }
    std::tie(timings.concurrent_reads, timings.concurrent_ns) =
        run_phase(concurrent, device, kConcurrentReaders, clock);
    return judge_device_probe(timings);
  };
  // Another program's burst of reads can hide a gain but not make one, and a
  // narrow plan is kept for the whole session: no gain is measured twice. The
  // second round reads the places the first read, which a disk may now answer
  // from its own cache: only a gain counts there, not quick reads.
  auto verdict = once();
  if (verdict && verdict->access == DeviceAccess::SeekBound) {
    auto again = once();
    if (again && again->access == DeviceAccess::Concurrent && again->reason == "concurrent_gain") verdict = again;
  }
  return verdict;
}

std::uint64_t reads_per_second(std::uint64_t reads, std::uint64_t ns) {
  return ns == 0 ? reads * 1'000'000'000ULL : reads * 1'000'000'000ULL / ns;
}

}  // namespace

std::optional<DeviceAccessVerdict> judge_device_probe(const DeviceProbeTimings& timings) noexcept {
  if (timings.serial_reads < kMinimumProbeReads) return std::nullopt;
  DeviceAccessVerdict verdict;
  verdict.timings = timings;
  verdict.serial_reads_per_second = reads_per_second(timings.serial_reads, timings.serial_ns);
  verdict.concurrent_reads_per_second =
      timings.concurrent_reads == 0 ? 0 : reads_per_second(timings.concurrent_reads, timings.concurrent_ns);
  if (timings.serial_ns / timings.serial_reads < kCachedProbeReadNs) {
    // Served from memory: the walk's cost is the processors', which more workers
    // share, and there is no rate of the device to compare, whatever the other side read.
    verdict.access = DeviceAccess::Concurrent;
    verdict.reason = "cached";
    verdict.lasting = false;
    return verdict;
  }
  if (timings.concurrent_reads < kMinimumProbeReads) return std::nullopt;
  if (timings.serial_ns / timings.serial_reads < kSeekFreeProbeReadNs) {
    verdict.access = DeviceAccess::Concurrent;
    verdict.reason = "seek_free";
    verdict.lasting = true;
    return verdict;
  }
  // Compared as rates, in 128-bit products so long phases cannot overflow.
  const auto concurrent = static_cast<unsigned __int128>(timings.concurrent_reads) * timings.serial_ns * 10;
  const auto serial = static_cast<unsigned __int128>(timings.serial_reads) * timings.concurrent_ns * kConcurrentGainTenths;
  verdict.lasting = true;
  if (concurrent >= serial) {
    verdict.access = DeviceAccess::Concurrent;
    verdict.reason = "concurrent_gain";
  } else {
    verdict.access = DeviceAccess::SeekBound;
    verdict.reason = "no_concurrent_gain";
  }
  return verdict;
}

std::optional<DeviceAccessVerdict> probe_device_access(const std::filesystem::path& root, const MonotonicClock& now) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return measure(root.native(), status.st_dev, now);
}

std::optional<DeviceAccessVerdict> DeviceAccessMemory::probe(const std::filesystem::path& root) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  {
    const std::scoped_lock lock(mutex_);
    if (const auto found = kept_.find(status.st_dev); found != kept_.end()) return found->second;
  }
  auto verdict = measure(root.native(), status.st_dev, now_);
  if (verdict && verdict->lasting) {
    const std::scoped_lock lock(mutex_);
    kept_.emplace(status.st_dev, *verdict);
  }
  return verdict;
}

std::string_view device_access_label(DeviceAccess access) noexcept {
  return access == DeviceAccess::Concurrent ? "concurrent" : "seek_bound";
}

}  // namespace quillmere::platform::host
