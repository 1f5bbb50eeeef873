#pragma once

// Closing the applications that cleanup rules need closed before they run.
// The request names rules, never processes: each rule's own list of process
// names and its roots, taken from the compiled catalog, say which running
// processes hold it (those the run's guard would stop at), found in the
// program's view of what runs; a project-artifact rule is held by the coding
// agent's application working in the home. Each such process is closed by
// its identity, and a rule is closed only when none of them is left.

#include <expected>
#include <span>
#include <string>

#include "core/cleanup/cleanup_scan.h"
#include "core/shared/error/core_error.h"
#include "core/shared/processes/application_close.h"

namespace quillmere::core::cleanup {

using ApplicationCloser =
    std::function<std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>(
        const std::vector<shared::processes::ApplicationCloseTarget>&, shared::processes::ApplicationCloseMode)>;

[[nodiscard]] std::expected<shared::processes::ApplicationCloseResult, shared::error::CoreError>
close_cleanup_rule_applications(std::span<const std::string> rule_ids, shared::processes::ApplicationCloseMode mode,
                                shared::operations::OperationCoordinator& coordinator, const CleanupServices& services,
                                const ApplicationCloser& closer, const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup
