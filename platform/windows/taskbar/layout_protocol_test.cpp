#include "platform/windows/taskbar/layout_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quillmere::platform::windows::taskbar {
namespace {

TEST(LayoutProtocol, RequestLineIsCompactInKeyOrderWithOneLineFeed) {
  Request request;
  request.shell = 65552;
  request.parent = 65560;
  request.host = {-1920, 1040, 0, 1080};
  request.width = 96;
  request.height = 40;
  request.gap = 4;
  request.edge = TaskbarEdge::left;
  EXPECT_EQ(request_line(request).value(),
            "{\"version\":1,\"shell\":65552,\"parent\":65560,\"host\":{\"left\":-1920,\"top\":1040,\"right\":0,"
            "\"bottom\":1080},\"width\":96,\"height\":40,\"gap\":4,\"edge\":\"Left\"}\n");
  // The helper reads back exactly what the program wrote.
  EXPECT_EQ(read_request(request_line(request).value()).value(), request);
}

TEST(LayoutProtocol, ReplyLinesAsTheProgramReadsThem) {
  struct Case {
    std::string line;
    LayoutResult expected;
  };
  const auto bounds = [](std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return LayoutResult(Bounds{l, t, r, b});
  };
  const LayoutResult channel = failure(FailureStage::channel);
  const std::vector<Case> cases = {
      {R"({"version":1,"result":{"Ok":{"left":10,"top":0,"right":106,"bottom":40}}})", bounds(10, 0, 106, 40)},
      {R"({"version":1,"result":{"Err":{"stage":"Space","code":0}}})", failure(FailureStage::space)},
      {R"({"version":1,"result":{"Err":{"stage":{"Space":null},"code":0}}})", failure(FailureStage::space)},
      // Another key order and the array form of Bounds.
      {R"({"result":{"Ok":[1,2,3,4]},"version":1})", bounds(1, 2, 3, 4)},
      // Undeclared keys inside Failure are skipped; the code is unsigned, all 32 bits of it.
      {R"({"version":1,"result":{"Err":{"stage":"Xaml","code":2147942522,"detail":"x"}}})",
       failure(FailureStage::xaml, 0x8007007Au)},
      {R"({"version":1,"result":{"Err":{"stage":"Space","code":4294967295}}})",
       failure(FailureStage::space, 0xFFFFFFFFu)},
      {R"({"version":1,"result":{"Err":{"stage":"SharedHost","code":0}}})", failure(FailureStage::shared_host)},
      // Another version is not interpreted at all.
      {R"({"version":2,"result":{"Ok":{"left":0,"top":0,"right":1,"bottom":1}}})", failure(FailureStage::protocol)},
      // Unreadable lines are a broken channel.
      {R"({"version":1,"result":{"Ok":{"left":1,"top":2,"right":3,"bottom":4}},"extra":0})", channel},
      {R"({"version":1,"result":"Ok"})", channel},
      {R"({"version":1,"result":{"ok":{"left":1,"top":2,"right":3,"bottom":4}}})", channel},
      {R"({"version":1,"result":{"Ok":{"left":1,"top":2,"right":3,"bottom":4},"Err":{"stage":"Host","code":0}}})",
       channel},
      {R"({"version":1,"result":{"Err":{"stage":"space","code":0}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Host","code":4294967296}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Host","code":-1}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Space","code":-2147024774}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Host","code":-2147483649}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Host","code":1.0}}})", channel},
      {R"({"version":1,"version":1,"result":{"Err":{"stage":"Host","code":0}}})", channel},
      {R"({"version":1,"result":{"Err":{"stage":"Host","code":0}}} x)", channel},
  };
  for (const Case& c : cases) {
    const LayoutResult outcome = exchange_outcome(read_reply(c.line + "\n"));
    EXPECT_EQ(outcome, c.expected) << c.line;
  }
}

TEST(LayoutProtocol, AFailingHresultIsWrittenAsItsUnsignedBits) {
  const std::int32_t no_room = -2147024774;  // as Windows declares it
  const Reply reply{1, failure(FailureStage::space, no_room)};
  EXPECT_EQ(reply_line(reply).value(),
            "{\"version\":1,\"result\":{\"Err\":{\"stage\":\"Space\",\"code\":2147942522}}}\n");
  EXPECT_EQ(exchange_outcome(read_reply(reply_line(reply).value())),
            LayoutResult(failure(FailureStage::space, 0x8007007Au)));
  EXPECT_EQ(reply_line(Reply{1, Bounds{2184, 1396, 2280, 1436}}).value(),
            "{\"version\":1,\"result\":{\"Ok\":{\"left\":2184,\"top\":1396,\"right\":2280,\"bottom\":1436}}}\n");
}

TEST(LayoutProtocol, RequestsTheHelperRefuses) {
  const std::string valid =
      R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"Right"})";
  ASSERT_TRUE(read_request(valid + "\n"));
  // Unknown keys inside Bounds are skipped, at the top level refused.
  EXPECT_TRUE(read_request(
      R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440,"z":1},"width":96,"height":40,"gap":4,"edge":"Right"})"));
  EXPECT_FALSE(read_request(
      R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"Right","dpi":96})"));
  EXPECT_FALSE(read_request(
      R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4})"));
  EXPECT_FALSE(read_request(
      R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"right"})"));
  EXPECT_FALSE(read_request(
      R"({"version":1,"shell":-1,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"Right"})"));
}

// A source that hands out its bytes in pieces of at most `piece`.
RecordLineReader reader_over(std::string bytes, std::size_t piece = 7) {
  auto offset = std::make_shared<std::size_t>(0);
  return RecordLineReader(
      [bytes = std::move(bytes), offset, piece](std::span<char> out) -> std::expected<std::size_t, int> {
        const std::size_t count = std::min({out.size(), piece, bytes.size() - *offset});
        std::memcpy(out.data(), bytes.data() + *offset, count);
        *offset += count;
        return count;
      });
}

TEST(LayoutProtocol, LineReaderHoldsEachRecordToItsBound) {
  const std::string longest(kMaxRecordBytes - 1, 'a');
  auto reader = reader_over("{}\n" + longest + "\n" + "tail");
  EXPECT_EQ(reader.next().value(), "{}\n");
  EXPECT_EQ(reader.next().value(), longest + "\n");
  EXPECT_EQ(reader.next().error(), LineError::unterminated);

  auto too_long = reader_over(std::string(kMaxRecordBytes, 'a') + "\n", 1000);
  EXPECT_EQ(too_long.next().error(), LineError::too_long);
  auto empty = reader_over("");
  EXPECT_EQ(empty.next().error(), LineError::end_of_stream);
  RecordLineReader failing([](std::span<char>) -> std::expected<std::size_t, int> { return std::unexpected(5); });
  EXPECT_EQ(failing.next().error(), LineError::read_failed);
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
