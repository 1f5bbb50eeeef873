#include "core/cleanup/cleanup_records.h"

namespace quillmere::core::cleanup {

CleanupRuleGroup cleanup_group_of(CleanupCategory category) noexcept {
  switch (category) {
    case CleanupCategory::custom:
      return CleanupRuleGroup::custom;
    case CleanupCategory::system:
      return CleanupRuleGroup::system;
    case CleanupCategory::browser:
      return CleanupRuleGroup::browser;
    case CleanupCategory::application:
      return CleanupRuleGroup::application;
    case CleanupCategory::development:
      return CleanupRuleGroup::development;
    case CleanupCategory::project:
      return CleanupRuleGroup::project;
    case CleanupCategory::xcode:
      return CleanupRuleGroup::xcode;
    case CleanupCategory::application_optimization:
      return CleanupRuleGroup::application_optimization;
    case CleanupCategory::ai:
      return CleanupRuleGroup::ai;
    case CleanupCategory::container:
      return CleanupRuleGroup::container;
  }
  return CleanupRuleGroup::custom;
}

}  // namespace quillmere::core::cleanup
