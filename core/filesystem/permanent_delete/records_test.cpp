#include "core/filesystem/permanent_delete/records.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace json = base::json;

TEST(PermanentDeleteRecords, TheAnswerKeepsItsKeyOrderAndRoundTrips) {
  const history::PermanentDeleteResult result{{"/a", "/b"}, {{"/c", "the file changed after scanning"}}, 8192};
  const auto text = json::encode_command_result(result);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"removedPaths":["/a","/b"],"failed":[{"path":"/c","message":"the file changed after scanning"}],)"
            R"("releasedBytes":8192})");
  const auto back = json::read_json<history::PermanentDeleteResult>(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->removed_paths, result.removed_paths);
  EXPECT_EQ(back->failed.size(), 1U);
  EXPECT_EQ(back->released_bytes, 8192U);
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
