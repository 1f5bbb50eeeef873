#pragma once

// The application's newest log files packed as a zip in memory, for a feedback submission to
// carry. Log lines name the files the program touched, and so the user's home folder and name,
// and a line may quote an address with its credentials or a request with its token: all of these
// are replaced in the archived text before anything leaves the machine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/feedback/feedback_drafts.h"

namespace quillmere::core::feedback {

inline constexpr std::size_t kMaxArchivedLogFiles = 3;
// What stands in the archive for the home folder, for the user name elsewhere, and for a secret.
inline constexpr std::string_view kHomePlaceholder = "~";
inline constexpr std::string_view kUserPlaceholder = "<user>";
inline constexpr std::string_view kSecretPlaceholder = "<redacted>";

struct FeedbackLogArchive {
  std::string bytes;  // the complete zip
  std::size_t file_count = 0;
};

// The home folder as the environment gives it and as it resolves (a home reached through a link
// appears in logs both ways), and the user's name.
struct FeedbackLogRedaction {
  std::vector<std::string> home_folders;
  std::string user_name;
};

// From HOME and USER (LOGNAME), the home's own folder name standing in when neither is set.
[[nodiscard]] FeedbackLogRedaction feedback_log_redaction_from_process();

// The text with every home folder replaced by "~"; by "<redacted>": private keys in PEM armour and
// PuTTY key files, the credentials of an address, the random-looking values of its query, the path
// of a chat webhook, the values of keys and command-line options that name a secret (…password,
// …pass, …secret, …token, session…, …signature, …credential, api_key and other opening keys,
// authorization ..., also inside a longer key or in the plural, where a plain number or truth
// value is kept as the count or flag it is, and a "pwd" that holds a folder is kept) up to white
// space, also in JSON quoted into a field once or twice, with the separators encoded into an
// address, and on the line after the key, a database client's "-p…", the password of "-u
// user:pass", a login file's password, whole cookie and authorization headers, bearer tokens and
// tokens of a well-known shape; and the user name, wherever it stands as a whole word, by "<user>".
[[nodiscard]] std::string redact_log_text(std::string_view text, const FeedbackLogRedaction& redaction);

// The secrets of `redact_log_text` alone, without the home folder and the account name: what the
// program's own log passes every value through, so that no secret it was handed reaches its file.
[[nodiscard]] std::string redact_log_secrets(std::string_view text);

// None: no log file, or none readable. Fails only when the folder cannot be listed or the
// archive cannot be written.
[[nodiscard]] std::expected<std::optional<FeedbackLogArchive>, FeedbackFailure> build_feedback_log_archive(
    const std::filesystem::path& log_folder, const FeedbackLogRedaction& redaction);

}  // namespace quillmere::core::feedback
