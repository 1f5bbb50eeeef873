#pragma once

// The domain labels that begin the revisions and identities of privacy
// sources. Each is fixed, versioned and distinct from every other label of the
// system, so that two digests of different roles can never be equal; a change
// of what a digest covers takes a new version suffix.
//
// Two labels have a fixed size with the closing zero byte inside them (they
// are fed as they stand); the others are fed followed by one zero byte.

#include <array>
#include <string_view>

namespace quillmere::core::privacy::labels {

using namespace std::string_view_literals;

// 32 bytes, the last one zero: the entry digest of an Office MRU registry list.
inline constexpr std::string_view kOfficeMruRevision = "quillmere.privacy.office-mru.v1\0"sv;
// 41 bytes, the last one zero: the folder view history (shell bags).
inline constexpr std::string_view kFolderViewHistory = "quillmere.privacy.folder-view-history.v1\0"sv;

inline constexpr std::string_view kCombinedOfficeRevision = "quillmere.privacy.office-combined.v1";
inline constexpr std::string_view kOfficeServiceRecentItems = "quillmere.privacy.office-service-recent-items.v1";
inline constexpr std::string_view kPaintHistory = "quillmere.privacy.paint-history.v1";
inline constexpr std::string_view kNotepadSession = "quillmere.privacy.notepad-session.v1";
inline constexpr std::string_view kEditorLocalHistory = "quillmere.privacy.editor-local-history.v1";
inline constexpr std::string_view kMediaPlayerDatabase = "quillmere.privacy.media-player-database.v1";
inline constexpr std::string_view kMissingMediaPlayerDatabase = "quillmere.privacy.media-player-database-missing.v1";
inline constexpr std::string_view kVlcHistory = "quillmere.privacy.vlc-history.v1";
inline constexpr std::string_view kPotPlayerHistory = "quillmere.privacy.potplayer-history.v1";
inline constexpr std::string_view kRecentlyUsedFiles = "quillmere.privacy.recently-used-files.v1";
// Identities the privacy service takes of browser databases and of traces.
inline constexpr std::string_view kDeferredDatabaseIdentity = "quillmere.privacy.deferred-database-identity.v1";
inline constexpr std::string_view kTraceIdentity = "quillmere.privacy.trace-identity.v1";

inline constexpr std::array kAll = {
    kOfficeMruRevision, kFolderViewHistory,        kCombinedOfficeRevision, kOfficeServiceRecentItems,   kPaintHistory,
    kNotepadSession,    kEditorLocalHistory,       kMediaPlayerDatabase,    kMissingMediaPlayerDatabase, kVlcHistory,
    kPotPlayerHistory,  kDeferredDatabaseIdentity, kTraceIdentity,          kRecentlyUsedFiles,
};

static_assert(kOfficeMruRevision.size() == 32 && kOfficeMruRevision.back() == '\0');
static_assert(kFolderViewHistory.size() == 41 && kFolderViewHistory.back() == '\0');

}  // namespace quillmere::core::privacy::labels
