// Downloading an update package: into an owner-only folder, resumable by byte ranges, and
// handed out only after the signature verifies over the whole file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "desktop/updater/signature.h"
#include "desktop/updater/updater.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"

namespace quillmere::desktop::updater {

namespace {

// Larger packages are refused, announced or not: verification reads the whole package.
constexpr std::uint64_t kMaxPackageBytes = 1ULL << 30;
constexpr std::uint64_t kMaxStateBytes = 64 * 1024;

std::string file_safe(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens (creating it owner-only) the part file, never through a link, and positions writing
  // at `offset`, cutting anything beyond it.
  std::expected<void, UpdateError> open(const std::filesystem::path& path, std::uint64_t offset) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(
          update_failure("the update package could not be written", platform::error::PlatformErrorCode::Io));
    }
    return restart_at(offset);
  }
  std::expected<void, UpdateError> restart_at(std::uint64_t offset) {
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
      return std::unexpected(
          update_failure("the update package could not be written", platform::error::PlatformErrorCode::Io));
    }
    return {};
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// "bytes START-END/TOTAL", all three numbers present.
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  ContentRange range;
  auto number = [&](std::uint64_t& into, char stop) {
    auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (ec != std::errc() || next == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(next - text.data()));
    if (stop == '\0') return text.empty();
    if (text.empty() || text.front() != stop) return false;
    text.remove_prefix(1);
    return true;
  };
  if (!number(range.start, '-') || !number(range.end, '/') || !number(range.total, '\0')) return std::nullopt;
  if (range.end < range.start || range.end >= range.total) return std::nullopt;
  return range;
}

std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  auto found = headers.find("content-length");
  if (found == headers.end()) return std::nullopt;
  std::uint64_t value = 0;
  auto [next, ec] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
  if (ec != std::errc() || next != found->second.data() + found->second.size()) return std::nullopt;
  return value;
}

std::string header(const HttpHeaders& headers, const char* name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

struct PartValidator {
  std::string kind;  // the response field it is read from: "etag" or "last-modified"
  std::string value;
};

// What a part file left by an interrupted download belongs to.
struct PartState {
  std::string url;
  std::string signature;
  PartValidator validator;
  std::uint64_t total = 0;
  bool matches(const HttpHeaders& headers) const;
};

struct PackageFiles {
  std::filesystem::path part;
  std::filesystem::path state;
  std::filesystem::path package;
};

std::optional<PartValidator> validator_of(const HttpHeaders& headers) {
  // A weak entity tag may stay the same over different bytes, so only a strong one, or else
  // the modification time, may guard a range.
  if (auto etag = header(headers, "etag"); !etag.empty() && !etag.starts_with("W/")) return PartValidator{"etag", etag};
  if (auto modified = header(headers, "last-modified"); !modified.empty()) {
    return PartValidator{"last-modified", modified};
  }
  return std::nullopt;
}

bool PartState::matches(const HttpHeaders& headers) const {
  // A range answer names the representation it was cut from; one with another (or no)
  // validator of the kind recorded is from another release.
  return header(headers, validator.kind.c_str()) == validator.value;
}

std::optional<PartState> read_part_state(const std::filesystem::path& path) {
  auto text = platform::host::read_file_bounded(path, kMaxStateBytes);
  if (!text || !*text) return std::nullopt;
  auto json = nlohmann::json::parse(**text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  auto url = text_of("url");
  auto signature = text_of("signature");
  auto kind = text_of("validatorKind");
  auto value = text_of("validator");
  if (!url || !signature || !kind || !value || (*kind != "etag" && *kind != "last-modified") ||
      !json.contains("total") || !json["total"].is_number_unsigned()) {
    return std::nullopt;
  }
  auto total = json["total"].get<std::uint64_t>();
  if (total == 0 || total > kMaxPackageBytes) return std::nullopt;
  return PartState{*url, *signature, {*kind, *value}, total};
}

bool write_part_state(const std::filesystem::path& path, const PartState& state) {
  nlohmann::json json = {{"url", state.url},
                         {"signature", state.signature},
                         {"validatorKind", state.validator.kind},
                         {"validator", state.validator.value},
                         {"total", state.total}};
  return platform::host::write_document_durably(path, json.dump()).has_value();
}

PackageFiles package_files(const std::filesystem::path& folder, std::string_view version,
                           std::string_view bundle_type) {
  auto name = "quillmere-update-" + file_safe(version);
  return {folder / (name + ".part"), folder / (name + ".part.json"), folder / (name + "." + file_safe(bundle_type))};
}

enum class Outcome : std::uint8_t { complete, interrupted, start_over, failed };

struct Attempt {
  Outcome outcome = Outcome::interrupted;
  std::string error;
};

// Whatever arrived, in one piece or resumed, is checked as the whole package before it gets its
// final name; a package that fails is dropped so that the next try starts from nothing.
std::expected<std::filesystem::path, UpdateError> finish_download(
    const Updater& updater, const Update& update, const PackageFiles& files,
    const std::function<void(const nlohmann::ordered_json&)>& progress) {
  std::error_code ignored;
  if (auto verified = updater.verify(update, files.part); !verified) {
    std::filesystem::remove(files.part, ignored);
    std::filesystem::remove(files.state, ignored);
    return std::unexpected(verified.error());
  }
  std::error_code renamed;
  std::filesystem::rename(files.part, files.package, renamed);
  std::filesystem::remove(files.state, ignored);
  if (renamed)
    return std::unexpected(
        update_failure("the update package could not be kept", platform::error::PlatformErrorCode::Io));
  progress({{"event", "Finished"}});
  return files.package;
}

}  // namespace

std::expected<std::filesystem::path, UpdateError> Updater::download(
    const Update& update, const std::function<void(const nlohmann::ordered_json&)>& progress) const {
  std::lock_guard lock(download_mutex_);
  if (download_folder_.empty()) return std::unexpected(update_failure("no folder is set for update downloads"));
  if (update.download_url.empty()) return std::unexpected(update_failure("the update names no package to download"));
  if (auto opened = platform::host::open_private_cache_folder(download_folder_); !opened) {
    return std::unexpected(
        update_failure("the update folder could not be prepared", platform::error::PlatformErrorCode::Io));
  }
  const auto files = package_files(download_folder_, update.version, target_.bundle_type);
  std::error_code ignored;
  std::filesystem::remove(files.package, ignored);
  auto drop_part = [&] {
    std::filesystem::remove(files.part, ignored);
    std::filesystem::remove(files.state, ignored);
  };

  // A part left by an earlier call continues only when it belongs to this release and its
  // size still fits the recorded package.
  std::optional<PartState> state = read_part_state(files.state);
  std::uint64_t offset = 0;
  if (state && state->url == update.download_url && state->signature == update.signature) {
    auto status = std::filesystem::symlink_status(files.part, ignored);
    auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(files.part, ignored) : 0;
    if (!ignored && size > 0 && size < state->total) offset = size;
  }
  if (offset == 0) {
    drop_part();
    state.reset();
  }

  bool started = false;
  std::uint64_t counted = 0;
  std::string last_error = "the update download failed";
  for (int attempt = 0; attempt < download_attempts; ++attempt) {
    if (attempt > 0 && retry_pause.count() > 0) (void)clock_.pause(retry_pause * (1 << (attempt - 1)));
    PartFile part;
    if (auto opened = part.open(files.part, offset); !opened) {
      drop_part();
      return std::unexpected(opened.error());
    }
    Attempt result;
    std::uint64_t written = offset;
    std::optional<std::uint64_t> total = state ? std::optional(state->total) : std::nullopt;

    HttpRequest request{update.download_url, update.headers, update.timeout, {}, {}};
    request.headers.emplace("Accept", "application/octet-stream");
    if (offset > 0) {
      request.headers["Range"] = fmt::format("bytes={}-", offset);
      request.headers["If-Range"] = state->validator.value;
    }
    request.on_head = [&](long status, const HttpHeaders& headers) {
      if (status == 206 && offset > 0) {
        auto range = parse_content_range(header(headers, "content-range"));
        if (!range || range->start != offset || range->total != state->total || !state->matches(headers)) {
          result = {Outcome::start_over, "the resumed download belongs to another release"};
          return false;
        }
      } else if (status == 200) {
        // The whole package (the service ignored the range, or the release changed under the
        // validator): whatever was kept is replaced.
        if (auto restarted = part.restart_at(0); !restarted) {
          result = {Outcome::failed, restarted.error().diagnostic};
          return false;
        }
        offset = written = 0;
        total = content_length(headers);
        auto validator = validator_of(headers);
        if (total && *total > 0 && validator) {
          state = PartState{update.download_url, update.signature, *validator, *total};
          if (!write_part_state(files.state, *state)) state.reset();
        } else {
          state.reset();
          std::filesystem::remove(files.state, ignored);
        }
      } else if (status == 416) {
        result = {Outcome::start_over, "the service refused the resumed range"};
        return false;
      } else {
        result = {Outcome::failed, fmt::format("the download answered {}", status)};
        return false;
      }
      if (total && *total > kMaxPackageBytes) {
        result = {Outcome::failed, "the update package is too large"};
        return false;
      }
      if (!started) {
        started = true;
        progress(
            {{"event", "Started"},
             {"data", {{"contentLength", total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr)}}}});
      }
      if (written > counted) {
        progress({{"event", "Progress"}, {"data", {{"chunkLength", written - counted}}}});
        counted = written;
      }
      return true;
    };
    request.on_chunk = [&](std::string_view chunk) {
      if (total && written + chunk.size() > *total) {
        result = {Outcome::start_over, "the download is longer than announced"};
        return false;
      }
      if (written + chunk.size() > kMaxPackageBytes) {
        result = {Outcome::failed, "the update package is too large"};
        return false;
      }
      if (!part.write(chunk)) {
        result = {Outcome::failed, "the update package could not be written"};
        return false;
      }
      written += chunk.size();
      progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
      counted = std::max(counted, written);
      return true;
    };
    auto response = http_(request);
    if (result.outcome == Outcome::failed) {
      drop_part();
      return std::unexpected(update_failure(result.error));
    }
    if (result.outcome == Outcome::start_over) {
      last_error = result.error;
      drop_part();
      state.reset();
      offset = 0;
      continue;
    }
    if (!response || (total && written != *total)) {
      last_error = response ? std::string("the download ended early") : response.error().diagnostic;
      // Without a validator a later range could come from another release: only then is the
      // part worth keeping.
      if (state) {
        offset = written;
      } else {
        drop_part();
        offset = 0;
      }
      continue;
    }
    return finish_download(*this, update, files, progress);
  }
  return std::unexpected(update_failure(last_error));
}

std::expected<void, UpdateError> Updater::verify(const Update& update, const std::filesystem::path& package) const {
  std::error_code error;
  auto status = std::filesystem::symlink_status(package, error);
  if (error || !std::filesystem::is_regular_file(status))
    return std::unexpected(update_failure("the update package is gone", platform::error::PlatformErrorCode::Io));
  auto bytes = platform::host::read_file_bounded(package, kMaxPackageBytes);
  if (!bytes || !*bytes)
    return std::unexpected(
        update_failure("the update package could not be read", platform::error::PlatformErrorCode::Io));
  const auto& content = **bytes;
  return verify_update_signature(settings_.pubkey, update.signature,
                                 std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::expected<void, UpdateError> Updater::install(const Update& update, const std::filesystem::path& package) const {
  if (auto verified = verify(update, package); !verified) return verified;
  // This build replaces nothing itself: answering success here would have the page restart into
  // the same version and call that an installed update.
  return std::unexpected(
      update_failure(std::string(kInstallUnsupported), platform::error::PlatformErrorCode::Unsupported));
}

}  // namespace quillmere::desktop::updater
