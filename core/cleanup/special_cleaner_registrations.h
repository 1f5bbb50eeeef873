#pragma once

// The registration points of the cleaners that live in folders of their own
// below this one: declared here so that the registry names them without
// depending on those folders, which depend on it.

#include "core/cleanup/special_cleaners.h"

namespace quillmere::core::cleanup {

namespace model_stores {
// One cleaner per model store, in table order.
void register_ai_model_storage_cleaners(SpecialCleanerRegistry& registry);
}  // namespace model_stores

namespace project_artifacts {
// One cleaner per project-artifact rule, over the host's projects.
void register_host_project_artifact_cleaners(SpecialCleanerRegistry& registry);
}  // namespace project_artifacts

namespace toolchains {
void register_rust_toolchains_cleaner(SpecialCleanerRegistry& registry);
}  // namespace toolchains

}  // namespace quillmere::core::cleanup
