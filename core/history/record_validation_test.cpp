#include "core/history/record_validation.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/history/history_test_support.h"

namespace quillmere::core::history {
namespace {

using namespace testing;

TEST(HistoryRecordValidation, AcceptsOneRecordOfEveryCategory) {
  for (const OperationRecord& record : one_record_per_category()) {
    EXPECT_TRUE(validate_history_record(record)) << record.operation_id;
  }
}

struct ValidationCase {
  const char* name;
  std::function<OperationRecord()> make;
  // Empty when the record is valid.
  std::string refusal;
};

template <std::size_t I>
auto& payload(OperationRecord& record) {
  return std::get<I>(record.details);
}

FileCleanupOperationDetails& files(OperationRecord& record) {
  return const_cast<FileCleanupOperationDetails&>(*record.details.file_cleanup_details());
}

const std::vector<ValidationCase>& cases() {
  static const std::vector<ValidationCase> table = {
      {"schema 1, whatever else is wrong",
       [] {
         auto r = file_cleanup_record("f");
         r.schema_version = 1;
         r.category = OperationCategory::privacyCleanup;
         return r;
       },
       "cleanup history contains an unsupported operation record"},
      {"schema 3",
       [] {
         auto r = deep_cleanup_record("d");
         r.schema_version = 3;
         return r;
       },
       "cleanup history contains an unsupported operation record"},
      {"large-file category with duplicate-file details",
       [] {
         auto r = file_cleanup_record("f", OperationCategory::duplicateFileCleanup);
         r.category = OperationCategory::largeFileCleanup;
         return r;
       },
       "cleanup history contains inconsistent operation metadata"},
      {"estimate with a measured 0",
       [] {
         auto r = uninstall_record("u");
         r.released_bytes = 0;
         return r;
       },
       "estimated history records must not claim measured released bytes"},
      {"not an estimate and nothing measured",
       [] {
         auto r = file_cleanup_record("f");
         r.released_bytes.reset();
         return r;
       },
       ""},
      {"201 file items even though the counts add up",
       [] {
         auto r = file_cleanup_record("f", OperationCategory::largeFileCleanup, 201);
         return r;
       },
       "file cleanup history exceeds the detail item limit"},
      {"200 file items", [] { return file_cleanup_record("f", OperationCategory::largeFileCleanup, 200); }, ""},
      {"no file items, all omitted",
       [] {
         auto r = file_cleanup_record("f", OperationCategory::largeFileCleanup, 0);
         files(r).omitted_item_count = 5;
         r.selected_item_count = 5;
         return r;
       },
       ""},
      {"file counts do not add up",
       [] {
         auto r = file_cleanup_record("f");
         r.selected_item_count = 3;
         return r;
       },
       "file cleanup history item counts are inconsistent"},
      {"file counts add up only with saturation",
       [] {
         auto r = file_cleanup_record("f", OperationCategory::largeFileCleanup, 3);
         files(r).omitted_item_count = UINT64_MAX;
         r.selected_item_count = UINT64_MAX;
         return r;
       },
       ""},
      {"file counts saturate but selection is short",
       [] {
         auto r = file_cleanup_record("f", OperationCategory::largeFileCleanup, 3);
         files(r).omitted_item_count = UINT64_MAX;
         r.selected_item_count = UINT64_MAX - 1;
         return r;
       },
       "file cleanup history item counts are inconsistent"},
      {"uninstall repeats an application id",
       [] {
         auto r = uninstall_record("u");
         payload<3>(r).applications.push_back(payload<3>(r).applications.front());
         r.selected_item_count = 2;
         return r;
       },
       "application uninstall history batch is inconsistent"},
      {"uninstall ids differing only in case are distinct",
       [] {
         auto r = uninstall_record("u");
         auto second = payload<3>(r).applications.front();
         second.application_id = "APP-1";
         payload<3>(r).applications.push_back(second);
         r.selected_item_count = 2;
         r.released_bytes_is_estimate = false;
         r.released_bytes = 123;
         return r;
       },
       ""},
      {"uninstall without applications",
       [] {
         auto r = uninstall_record("u");
         payload<3>(r).applications.clear();
         r.selected_item_count = 0;
         return r;
       },
       "application uninstall history batch is inconsistent"},
      {"startup with expected bytes",
       [] {
         auto r = startup_record("s");
         r.expected_bytes = 1;
         return r;
       },
       "startup management history is inconsistent"},
      {"startup with a measured 0",
       [] {
         auto r = startup_record("s");
         r.released_bytes = 0;
         return r;
       },
       "startup management history is inconsistent"},
      {"startup repeats an item",
       [] {
         auto r = startup_record("s");
         payload<4>(r).items[1].item_id = payload<4>(r).items[0].item_id;
         return r;
       },
       "startup management history is inconsistent"},
      {"startup selection differs from its items",
       [] {
         auto r = startup_record("s");
         r.selected_item_count = 3;
         return r;
       },
       "startup management history is inconsistent"},
      {"system optimization with a measured 0",
       [] {
         auto r = system_optimization_record("o");
         r.released_bytes = 0;
         return r;
       },
       "system optimization history is inconsistent"},
      {"system optimization repeats a setting",
       [] {
         auto r = system_optimization_record("o");
         payload<5>(r).items[1].setting_id = payload<5>(r).items[0].setting_id;
         return r;
       },
       "system optimization history is inconsistent"},
      {"system optimization without items",
       [] {
         auto r = system_optimization_record("o");
         payload<5>(r).items.clear();
         r.selected_item_count = 0;
         return r;
       },
       "system optimization history is inconsistent"},
      {"privacy with an empty plan id",
       [] {
         auto r = privacy_record("p");
         payload<6>(r).plan_id.clear();
         return r;
       },
       "privacy cleanup history is inconsistent"},
      {"privacy items may repeat a source",
       [] {
         auto r = privacy_record("p");
         payload<6>(r).items[1].source_id = payload<6>(r).items[0].source_id;
         return r;
       },
       ""},
      {"privacy with expected bytes",
       [] {
         auto r = privacy_record("p");
         r.expected_bytes = 7;
         return r;
       },
       "privacy cleanup history is inconsistent"},
      {"deep cleanup without either half",
       [] {
         auto r = deep_cleanup_record("d");
         payload<0>(r) = {};
         return r;
       },
       ""},
  };
  return table;
}

TEST(HistoryRecordValidation, RulesInOrder) {
  for (const ValidationCase& c : cases()) {
    const auto result = validate_history_record(c.make());
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().diagnostic);
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().diagnostic, c.refusal) << c.name;
    EXPECT_EQ(result.error().code, shared::error::CoreErrorCode::Persistence) << c.name;
    EXPECT_EQ(result.error().mutation_state, shared::error::MutationState::NotAttempted) << c.name;
    EXPECT_FALSE(result.error().reason.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core::history
