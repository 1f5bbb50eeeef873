#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "core/storage/analysis/session.h"
#include "core/storage/index/analysis_cache.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;
namespace permanent_delete = core::filesystem::permanent_delete;

namespace {

// The page says why in words of its own where it has them: retrying changes nothing.
dispatch::CommandError analysis_delete_refusal(std::string_view operation,
                                              permanent_delete::AnalysisEntryDeleteError error) {
  const auto refusal = error.refusal;
  auto answer = dispatch::command_error_from_operation_error(
      operation, std::move(static_cast<core::shared::error::CoreError&>(error)));
  if (!refusal) return answer;
  switch (*refusal) {
    case permanent_delete::DeleteRefusal::mounted_file_system:
      answer.details.insert_or_assign("reason", "mountedFileSystem");
      break;
    case permanent_delete::DeleteRefusal::protected_location:
      answer.details.insert_or_assign("reason", "protectedLocation");
      break;
  }
  answer.retryable = false;
  return answer;
}

}  // namespace

void register_permanent_delete_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                        const StorageCommandServices& given) {
  // A deletion corrects the sessions and the cache that the analysis fills.
  const auto services = with_analysis_sessions(given);
  auto context = services.deletion;
  if (context.cache == nullptr) context.cache = services.analysis.cache;
  registry.add(kDeleteAnalysisEntryPermanently,
               [context, kept = services.sessions, &area](dispatch::CommandCall& call, AnalysisEntryArguments args)
                   -> dispatch::Outcome<dispatch::Written<analysis::AnalysisEntryDeleteResult>> {
                 auto result = permanent_delete::delete_analysis_entry_permanently(
                     args.scan_id, {args.selected_path, std::move(args.entry_key)}, context, area);
                 if (!result) return dispatch::refused(analysis_delete_refusal(call.name(), std::move(result.error())));
                 return written_lossily(*result);
               });
}

}  // namespace quillmere::app::commands
