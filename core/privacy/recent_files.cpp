#include "core/privacy/recent_files.h"

#include <expat.h>

#include <memory>
#include <string>

#include "base/log/log.h"
#include "core/privacy/privacy_labels.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/error/io_error.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/third_party_file.h"

namespace quillmere::core::privacy {

namespace {

namespace host = platform::host;
using platform::error::MutationState;
using platform::error::platform_error_from_io;

constexpr std::string_view kLogTarget = "quillmere_core::privacy::recent_files";

// What GTK itself writes for a list without entries.
constexpr std::string_view kEmptyList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xbel version=\"1.0\"\n"
    "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
    "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n"
    ">\n"
    "</xbel>\n";

PlatformError unreadable(std::string_view text) { return fixed_error(PlatformErrorCode::InvalidData, text); }

std::string revision_of(std::string_view content) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(labels::kRecentlyUsedFiles);
  hasher.update(std::string_view("\0", 1));
  hasher.update(shared::hash::blake3(content));
  return "history:" + hex_digest(hasher.finalize());
}

struct ParseState {
  XML_Parser parser = nullptr;
  std::size_t depth = 0;
  bool root_seen = false;
  std::vector<std::string> items;
  std::optional<std::string_view> failure;
};

void XMLCALL element_started(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(data);
  const std::string_view element(name);
  const auto fail = [&](std::string_view why) {
    state.failure = why;
    XML_StopParser(state.parser, XML_FALSE);
  };
  if (++state.depth > kRecentFilesDepthLimit) return fail("the recently used files list is nested too deeply");
  if (state.depth == 1) {
    if (element != "xbel") return fail("the recently used files list is not an XBEL document");
    state.root_seen = true;
    return;
  }
  if (state.depth != 2 || element != "bookmark") return;
  if (state.items.size() >= kRecentFilesEntryLimit) return fail("the recently used files list has too many entries");
  std::string_view href;
  for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (std::string_view(attributes[i]) == "href") href = attributes[i + 1];
  }
  state.items.push_back(bounded_display_text(display_path_from_file_uri(href, LocationStyle::posix), kDisplayTextLimit));
}

void XMLCALL element_ended(void* data, const XML_Char*) { --static_cast<ParseState*>(data)->depth; }

// The entries of the document; a document that is not well-formed XBEL is refused, so that the
// clear never replaces a list it could not read.
std::expected<std::vector<std::string>, PlatformError> parse_list(std::string_view content) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, "XML reader is unavailable"));
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), element_started, element_ended);
  // No document type may define entities: the list is data, never expanded.
  XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& parsed = *static_cast<ParseState*>(data);
    parsed.failure = "the recently used files list declares entities";
    XML_StopParser(parsed.parser, XML_FALSE);
  });
  const auto parsed = XML_Parse(parser.get(), content.data(), static_cast<int>(content.size()), XML_TRUE);
  if (state.failure) return std::unexpected(unreadable(*state.failure));
  if (parsed != XML_STATUS_OK || !state.root_seen) {
    return std::unexpected(unreadable("the recently used files list is not well-formed XML"));
  }
  return std::move(state.items);
}

std::expected<std::optional<host::ThirdPartyFile>, PlatformError> read_list(const Path& file) {
  const auto metadata = own_metadata(file);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return std::optional<host::ThirdPartyFile>{};
    return std::unexpected(platform_error_from_io("inspect recently used files", metadata.error()));
  }
  if (metadata->is_directory() || metadata->is_link_or_placeholder()) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "the recently used files list is not a regular file"));
  }
  auto read = host::read_third_party_file(file, kRecentFilesSizeLimit);
  if (!read) {
    if (read.error().kind == platform::error::IoErrorKind::FileTooLarge) {
      return std::unexpected(unreadable("the recently used files list exceeds the supported size"));
    }
    return std::unexpected(platform_error_from_io("read recently used files", read.error()));
  }
  return std::move(*read);
}

}  // namespace

Path recently_used_file(const Path& data_home) { return data_home / "recently-used.xbel"; }

std::expected<HistoryListing, PlatformError> list_recently_used(const Path& file) {
  auto read = read_list(file);
  if (!read) return std::unexpected(read.error());
  if (!*read) return HistoryListing{{}, revision_of({})};
  auto items = parse_list((*read)->content);
  if (!items) return std::unexpected(items.error());
  return HistoryListing{std::move(*items), revision_of((*read)->content)};
}

std::optional<SystemPrivacySource> scan_recently_used_source(const Path& file) {
  if (!path_is_present_and_not_reparse_point(file)) return std::nullopt;
  SystemPrivacySource source{"recent_document_history",
                             "Recent document history",
                             {},
                             "unavailable",
                             0,
                             true,
                             true,
                             SystemPrivacySourceKind::RecentDocumentHistory};
  // A list that cannot be read is described, not left out: the page says it cannot be cleared.
  if (auto listing = list_recently_used(file)) {
    source.revision = std::move(listing->revision);
    source.item_count = listing->items.size();
  } else {
    source.supported = false;
  }
  return source;
}

std::expected<bool, PlatformError> clear_recently_used(const Path& file) {
  auto read = read_list(file);
  if (!read) return std::unexpected(read.error());
  if (!*read) return true;
  auto items = parse_list((*read)->content);
  if (!items) return std::unexpected(items.error());
  if (!items->empty()) {
    auto replaced = host::replace_third_party_file(file, (*read)->snapshot, kEmptyList);
    if (!replaced) {
      if (replaced.error().stage == host::ReplaceFailureStage::changed) {
        return std::unexpected(
            fixed_error(PlatformErrorCode::ItemChanged, "the recently used files list changed since it was read"));
      }
      return std::unexpected(platform_error_from_io("write recently used files", replaced.error().error));
    }
  }
  auto after = list_recently_used(file);
  if (!after) {
    auto error = after.error();
    error.mutation_state = MutationState::MayHaveChanged;
    return std::unexpected(std::move(error));
  }
  base::log::info(kLogTarget, "recently_used_files_cleared",
                  {{"cleared_count", items->size()}, {"remaining_count", after->items.size()}});
  return after->items.empty();
}

}  // namespace quillmere::core::privacy
