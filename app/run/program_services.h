#pragma once

// The services the command bodies share, built once when the program starts and kept for the
// whole run; every command group is handed the ones it uses.

#include <memory>

#include "app/dispatch/dispatcher.h"
#include "core/cleanup/special_cleaners.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/index/analysis_cache.h"

namespace quillmere::app::run {

struct ProgramServices {
  // The cleaners beyond the rule catalog: command-line tools, application caches, model stores,
  // toolchains, the Windows system cleaners and the project artifacts of this host.
  core::cleanup::SpecialCleanerRegistry special_cleaners;
  // The digests of the duplicate scans of this run, reused while a file is unchanged.
  core::storage::duplicates::DuplicateHashCache duplicate_hashes;
  // The analyses' index of folder sizes, kept in step by every deletion.
  core::storage::index::AnalysisIndexCache analysis_index;
};

// Builds the services of this host, each special cleaner registered.
[[nodiscard]] std::unique_ptr<ProgramServices> build_program_services();

// Registers the body of every command this build serves over `services`, which must outlive the
// registry. The shell's inline commands are registered by the run itself.
void register_program_commands(dispatch::CommandRegistry& registry, ProgramServices& services);

}  // namespace quillmere::app::run
