#pragma once

// Why the privacy service turns a request down before anything is read or changed. Every one is
// something the page sent that cannot be carried out as sent (so the page is not told to try it
// again); code branches on the value, the text is what the log keeps.

#include <cstddef>
#include <cstdint>

#include "core/operations/refusals.h"

namespace quillmere::core::privacy {

enum class PrivacyRefusal : std::uint8_t {
  plan_id_invalid,             // a plan identifier of a length no plan has
  exclusions_invalid,          // too many excluded sources, or one named twice
  unauthorized_exclusion,      // an excluded source that is not one the plan waits for
  plan_mismatch,               // another plan is held, or the held one changed since it was read
  plan_expired,                // no plan is held, or it was held past its time
  session_expired,             // no scan is held, or another scan was made since
  browser_selection_invalid,   // no source named, or one named twice
  unknown_browser_source,      // a source the plan does not wait for
  close_target_count_invalid,  // more programs to close than one close takes
  detail_page_invalid,         // a page of no rows, too many rows or too far in
  unknown_detail_token,        // an item the scan did not list
  selection_count_invalid,     // no item chosen, or too many
  duplicate_tokens,            // an item chosen twice
  unknown_token,               // an item the scan did not list
  not_actionable,              // an item the scan found nothing to clear in, or cannot clear
};

inline constexpr std::size_t kPrivacyRefusalCount = 15;

inline constexpr operations::RefusalTable<PrivacyRefusal, kPrivacyRefusalCount> kPrivacyRefusals{{{
    {PrivacyRefusal::plan_id_invalid, "plan_id_invalid", "privacy plan identifier is invalid"},
    {PrivacyRefusal::exclusions_invalid, "exclusions_invalid", "privacy execution source exclusions are invalid"},
    {PrivacyRefusal::unauthorized_exclusion, "unauthorized_exclusion",
     "privacy execution excludes an unauthorized source"},
    {PrivacyRefusal::plan_mismatch, "plan_mismatch", "privacy execution plan does not match"},
    {PrivacyRefusal::plan_expired, "plan_expired", "privacy execution plan has expired"},
    {PrivacyRefusal::session_expired, "session_expired", "privacy scan session has expired"},
    {PrivacyRefusal::browser_selection_invalid, "browser_selection_invalid",
     "privacy browser process selection is invalid"},
    {PrivacyRefusal::unknown_browser_source, "unknown_browser_source",
     "privacy browser process request contains an unknown source"},
    {PrivacyRefusal::close_target_count_invalid, "close_target_count_invalid",
     "the application close target count is invalid"},
    {PrivacyRefusal::detail_page_invalid, "detail_page_invalid", "privacy detail page is outside the supported range"},
    {PrivacyRefusal::unknown_detail_token, "unknown_detail_token", "privacy detail token is unknown"},
    {PrivacyRefusal::selection_count_invalid, "selection_count_invalid", "privacy selection count is invalid"},
    {PrivacyRefusal::duplicate_tokens, "duplicate_tokens", "privacy selection contains duplicate tokens"},
    {PrivacyRefusal::unknown_token, "unknown_token", "privacy selection contains an unknown token"},
    {PrivacyRefusal::not_actionable, "not_actionable", "privacy selection is not actionable"},
}}};

}  // namespace quillmere::core::privacy
