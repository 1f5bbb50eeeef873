#pragma once

// The resident preferences in the running program: read from "resident.json" once at start (an
// older layout is brought up to date in memory, anything unreadable leaves the defaults in force
// and the file untouched), and saved only through a revision-checked update that writes the file
// before the record in memory changes. Pages learn the new record from the save's answer.

#include <expected>
#include <string>

#include "core/system_resources/resident_preferences.h"
#include "desktop/host/app.h"

namespace quillmere::app::resident {

using core::system_resources::ResidentPreferences;

// The record to start with: the stored one, migrated, or the defaults. Writes nothing.
ResidentPreferences load_resident_preferences(const desktop::host::AppHandle& app);

// Writes the record as "preferences" of "resident.json", unless the stored value is of a layout
// this program cannot read (it is never overwritten); answers nothing or the failed stage.
std::expected<void, std::string> save_resident_preferences_file(const desktop::host::AppHandle& app,
                                                                const ResidentPreferences& preferences);

// Checks the record sent by a page, refuses it unless it carries the stored revision, saves it
// under the next revision, puts it in force and answers it; or the failure text.
std::expected<ResidentPreferences, std::string> update_resident_preferences(const desktop::host::AppHandle& app,
                                                                            ResidentPreferences request);

}  // namespace quillmere::app::resident
