#include "core/filesystem/permanent_delete/records.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace json = base::json;

TEST(PermanentDeleteRecords, TheAnswerShowsEachRemovedFileBesideItsKey) {
  // A name that is not UTF-8 is shown with a replacement character; only its key names it.
  const history::PermanentDeleteResult result{{"/a", "/p\xFF"}, {{"/c", "the file changed after scanning"}}, 8192};
  const auto text = json::encode_command_result(result);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"removedPaths\":[\"/a\",\"/p\xEF\xBF\xBD\"],"
            R"("failed":[{"path":"/c","message":"the file changed after scanning","refusal":null}],)"
            R"("releasedBytes":8192,"removedKeys":["/a","/p%FF"],"historySaved":true})");
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
