#include "core/storage/analysis/models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillmere::core::storage::analysis {
namespace {

TEST(AnalysisRecords, WriteTheirKeysInOrderWithNullsForMissingValues) {
  StorageAnalysisResult result{7, "/data", 123, 4096, 2, {}};
  result.entries.push_back({"a", "/data/a", 4096, 1, false, std::nullopt, std::nullopt, 10});
  // The key is written from the entry's own bytes, not from its display text.
  result.entries.push_back({"d\xef\xbf\xbd", "/data/d\xef\xbf\xbd", 0, 0, true, 5, "ab", 0, "/data/d\xff%"});
  EXPECT_EQ(
      serialize_storage_analysis_result(result).dump(),
      R"({"scanId":7,"root":"/data","scannedAtMs":123,"totalBytes":4096,"skippedCount":2,"entries":[)"
      R"({"name":"a","path":"/data/a","bytes":4096,"fileCount":1,"isDirectory":false,"modifiedAtMs":null,"contentFingerprint":null,"entryKey":"/data/a"},)"
      "{\"name\":\"d\xef\xbf\xbd\",\"path\":\"/data/d\xef\xbf\xbd\",\"bytes\":0,\"fileCount\":0,\"isDirectory\":true,"
      R"("modifiedAtMs":5,"contentFingerprint":"ab","entryKey":"/data/d%FF%25"}],"rootKey":"/data"})");
  // The root's key too comes from its own bytes; it closes the record.
  result.root = "/d\xef\xbf\xbd";
  result.native_root = "/d\xff";
  result.entries.clear();
  EXPECT_TRUE(serialize_storage_analysis_result(result)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  .ends_with(R"("entries":[],"rootKey":"/d%FF"})"));
  DirectoryFilterResult filter;
  filter.directories.push_back({" /x ", "/x"});
  filter.rejected_count = 2;
  EXPECT_EQ(
      serialize_directory_filter_result(filter).dump(),
      R"({"schemaVersion":1,"directories":[{"requestedPath":" /x ","path":"/x"}],"rejectedCount":2,"redirectedCount":0})");
  EXPECT_EQ(encode_disk_info_list({{"Root", "/", 10, 4, 6}}).dump(),
            R"([{"name":"Root","mountPoint":"/","totalBytes":10,"availableBytes":4,"usedBytes":6}])");
  EXPECT_EQ(serialize_analysis_entry_delete_result({"/x", 5, 2}).dump(),
            R"({"removedPath":"/x","releasedBytes":5,"removedFileCount":2})");
}

}  // namespace
}  // namespace quillmere::core::storage::analysis
