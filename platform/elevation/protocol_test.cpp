#include "platform/elevation/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::platform::elevation {
namespace {

using ::testing::HasSubstr;

// A connection whose receives hand out prepared chunks, one per receive, and
// whose sends take at most `send_limit` bytes at a time.
class ScriptedTransport final : public LineTransport {
 public:
  std::deque<std::string> incoming;
  std::optional<std::uint32_t> receive_error;
  std::optional<std::uint32_t> send_error;
  std::size_t send_limit = 1u << 20;
  std::size_t receives = 0;
  std::size_t sends = 0;
  std::string sent;

  bool send_some(std::string_view bytes, std::size_t& count, std::uint32_t& error_code) override {
    ++sends;
    if (send_error) {
      error_code = *send_error;
      return false;
    }
    count = std::min(bytes.size(), send_limit);
    sent.append(bytes.substr(0, count));
    return true;
  }

  bool receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t& error_code) override {
    ++receives;
    if (incoming.empty()) {
      if (receive_error) {
        error_code = *receive_error;
        return false;
      }
      received = 0;
      return true;
    }
    std::string& chunk = incoming.front();
    received = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), received);
    chunk.erase(0, received);
    if (chunk.empty()) incoming.pop_front();
    return true;
  }
};

// A ping line of exactly `bytes` bytes, line feed included: pings ignore extra members.
std::string ping_line_of(std::size_t bytes) {
  const std::string head = R"({"type":"ping","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(ElevationLineReaderTest, LineLengthLimitCountsTheLineFeed) {
  struct Case {
    std::size_t bytes;
    bool accepted;
  };
  for (const Case c : {Case{kMaxLineBytes, true}, Case{kMaxLineBytes + 1, false}}) {
    SCOPED_TRACE(c.bytes);
    ScriptedTransport transport;
    // Several receives, so the limit holds across the reader's buffer refills.
    const std::string line = ping_line_of(c.bytes);
    for (std::size_t at = 0; at < line.size(); at += 5000) transport.incoming.push_back(line.substr(at, 5000));
    LineReader reader(transport);
    ElevationRequest request;
    IoFailure failure;
    EXPECT_EQ(read_elevation_request(reader, request, failure), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<PingRequest>(request));
    } else {
      EXPECT_EQ(failure.kind, IoFailureKind::invalid_data);
    }
  }
}

TEST(ElevationLineReaderTest, TwoLinesInOneReceiveAreReadInOrderWithoutAnotherReceive) {
  ScriptedTransport transport;
  transport.incoming.push_back(
      "{\"type\":\"hello\",\"protocol\":\"quillmere-elevation-v1\",\"token\":\"t\"}\n{\"type\":\"pong\"}\n");
  LineReader reader(transport);
  ElevationResponse first;
  ElevationResponse second;
  IoFailure failure;
  ASSERT_TRUE(read_elevation_response(reader, first, failure)) << failure.message;
  ASSERT_TRUE(read_elevation_response(reader, second, failure)) << failure.message;
  EXPECT_EQ(std::get<HelloResponse>(first), (HelloResponse{"quillmere-elevation-v1", "t"}));
  EXPECT_TRUE(std::holds_alternative<PongResponse>(second));
  EXPECT_EQ(transport.receives, 1u);
}

TEST(ElevationLineReaderTest, EndsOfStreamAndSocketFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::uint32_t> receive_error;
    IoFailureKind kind;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"closed before anything", {}, std::nullopt, IoFailureKind::unexpected_end, 0},
      {"closed in the middle of a line", {R"({"type":"pi)"}, std::nullopt, IoFailureKind::unexpected_end, 0},
      {"a line that ends inside its object", {"{\"type\":\"ping\"\n"}, std::nullopt, IoFailureKind::unexpected_end, 0},
      {"text after the object", {"{\"type\":\"ping\"} x\n"}, std::nullopt, IoFailureKind::invalid_data, 0},
      {"receive time-out mid-line", {R"({"type")"}, 10060u, IoFailureKind::socket, 10060u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport;
    transport.incoming.assign(c.chunks.begin(), c.chunks.end());
    transport.receive_error = c.receive_error;
    LineReader reader(transport);
    ElevationRequest request;
    IoFailure failure;
    ASSERT_FALSE(read_elevation_request(reader, request, failure));
    EXPECT_EQ(failure.kind, c.kind) << failure.message;
    EXPECT_EQ(failure.code, c.code);
  }
}

// A hello whose JSON text is exactly `bytes` long.
HelloResponse hello_of_text_size(std::size_t bytes) {
  const std::size_t overhead = std::string(R"({"type":"hello","protocol":"p","token":""})").size();
  return HelloResponse{"p", std::string(bytes - overhead, 't')};
}

TEST(ElevationLineWriterTest, RefusesTextThatWouldNotFitOneLineAndSendsNothing) {
  struct Case {
    std::size_t text_bytes;
    bool written;
  };
  for (const Case c : {Case{kMaxLineBytes - 1, true}, Case{kMaxLineBytes, false}}) {
    SCOPED_TRACE(c.text_bytes);
    ScriptedTransport transport;
    transport.send_limit = 4000;  // partial sends are continued
    IoFailure failure;
    EXPECT_EQ(write_elevation_response(transport, hello_of_text_size(c.text_bytes), failure), c.written);
    if (c.written) {
      EXPECT_EQ(transport.sent.size(), kMaxLineBytes);
      EXPECT_EQ(transport.sent.back(), '\n');
    } else {
      EXPECT_EQ(failure.kind, IoFailureKind::invalid_data);
      EXPECT_EQ(transport.sends, 0u);
    }
  }
}

TEST(ElevationLineWriterTest, UnwritablePathAndSocketFailure) {
  ScriptedTransport transport;
  IoFailure failure;
  const ElevationRequest bad_path =
      LaunchMessage{1, StartupLaunch{{std::filesystem::path("/tmp/\xff")}, {std::filesystem::path("/tmp/r")}, "d"}};
  EXPECT_FALSE(write_elevation_request(transport, bad_path, failure));
  EXPECT_EQ(failure.kind, IoFailureKind::invalid_data);
  EXPECT_EQ(failure.message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(transport.sends, 0u);

  transport.send_error = 10054u;
  EXPECT_FALSE(write_elevation_request(transport, PingRequest{}, failure));
  EXPECT_EQ(failure.kind, IoFailureKind::socket);
  EXPECT_EQ(failure.code, 10054u);
}

TEST(ElevationMessageTest, RequestsRoundTripInTheirExactWrittenForm) {
  struct Case {
    ElevationRequest request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PingRequest{}, R"({"type":"ping"})"},
      {LaunchMessage{7, MaintenanceLaunch{50123, "ab"}},
       R"({"type":"launch","request_id":7,"request":{"capability":"maintenance","port":50123,"token":"ab"}})"},
      {LaunchMessage{8, SettingsLaunch{{"/run/q/req.json"}, {"/run/q/resp.json"}, "d"}},
       R"({"type":"launch","request_id":8,"request":{"capability":"settings","request":"/run/q/req.json","response":"/run/q/resp.json","digest":"d"}})"},
      {LaunchMessage{9, StartupLaunch{{"/a \"q\""}, {"/b"}, "sd"}},
       R"({"type":"launch","request_id":9,"request":{"capability":"startup","request":"/a \"q\"","response":"/b","digest":"sd"}})"},
      {LaunchMessage{18446744073709551615u, DiskCleanupLaunch{true, 65535, "k", 4294967295u}},
       R"({"type":"launch","request_id":18446744073709551615,"request":{"capability":"diskCleanup","execute":true,"port":65535,"token":"k","parent_pid":4294967295}})"},
      {LaunchMessage{1, RegistrationRemovalLaunch{"application-0123", "dd"}},
       R"({"type":"launch","request_id":1,"request":{"capability":"registrationRemoval","id":"application-0123","digest":"dd"}})"},
      {LaunchMessage{5,
                     RegistrationRemovalLaunch{"application-0123", "dd", HelperPath{"/q/r"}, HelperPath{"/q/a"}, "k"}},
       R"({"type":"launch","request_id":5,"request":{"capability":"registrationRemoval","id":"application-0123","digest":"dd","request":"/q/r","response":"/q/a","key":"k"}})"},
      {LaunchMessage{2, UninstallRequest{MsiUninstall{"{PC}"}}},
       R"({"type":"launch","request_id":2,"request":{"capability":"uninstall","kind":"msi","product_code":"{PC}"}})"},
      {LaunchMessage{3, UninstallRequest{RegisteredUninstall{"Key\tName", false, "dg"}}},
       R"({"type":"launch","request_id":3,"request":{"capability":"uninstall","kind":"registered","key_name":"Key\tName","registry32":false,"digest":"dg"}})"},
      {LaunchMessage{4, UninstallRequest{ChocolateyUninstall{"pkg", {"/opt/choco"}, "m", "e"}}},
       R"({"type":"launch","request_id":4,"request":{"capability":"uninstall","kind":"chocolatey","package_name":"pkg","install_root":"/opt/choco","marker_digest":"m","executable_digest":"e"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedTransport transport;
    IoFailure failure;
    ASSERT_TRUE(write_elevation_request(transport, c.request, failure)) << failure.message;
    EXPECT_EQ(transport.sent, c.text + "\n");
    transport.incoming.push_back(transport.sent);
    LineReader reader(transport);
    ElevationRequest back;
    ASSERT_TRUE(read_elevation_request(reader, back, failure)) << failure.message;
    EXPECT_TRUE(back == c.request);
  }
}

TEST(ElevationMessageTest, ResponsesRoundTripInTheirExactWrittenForm) {
  struct Case {
    ElevationResponse response;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BootstrapFailedResponse{109}, R"({"type":"bootstrapFailed","code":109})"},
      {HelloResponse{std::string(kProtocolLabel), "tok"},
       R"({"type":"hello","protocol":"quillmere-elevation-v1","token":"tok"})"},
      {PongResponse{}, R"({"type":"pong"})"},
      {LaunchedResponse{5, 1234, 4321}, R"({"type":"launched","request_id":5,"handle":1234,"process_id":4321})"},
      {RejectedResponse{6, 5, LaunchRejectionReason::native},
       R"({"type":"rejected","request_id":6,"code":5,"reason":"native"})"},
      {RejectedResponse{6, 0, LaunchRejectionReason::item_changed},
       R"({"type":"rejected","request_id":6,"code":0,"reason":"itemChanged"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    std::string error;
    ASSERT_TRUE(write_message_text(c.response, text, error)) << error;
    EXPECT_EQ(text, c.text);
    ElevationResponse back;
    IoFailure failure;
    ASSERT_TRUE(parse_response_line(text + "\n", back, failure)) << failure.message;
    EXPECT_TRUE(back == c.response);
  }
}

// Lines that read to a value other than the one in their usual written form.
TEST(ElevationMessageTest, AcceptedFormsBesideTheWrittenOne) {
  struct Case {
    std::string line;
    ElevationRequest expected;
  };
  const std::vector<Case> cases = {
      {R"({"request_id":1,"type":"launch","request":{"port":0,"token":"","capability":"maintenance"}})",
       LaunchMessage{1, MaintenanceLaunch{0, ""}}},
      {R"({"type":"ping","extra":[1,{"a":null}]})", PingRequest{}},
      {R"(["ping"])", PingRequest{}},
      {R"({"type":"launch","request_id":2,"request":["uninstall","msi","{P}"]})",
       LaunchMessage{2, UninstallRequest{MsiUninstall{"{P}"}}}},
      {R"({"type":"launch","request_id":3,"request":{"product_code":"{P}","kind":"msi","capability":"uninstall"}})",
       LaunchMessage{3, UninstallRequest{MsiUninstall{"{P}"}}}},
      // A tag inside the message tree may name its variant by position.
      {R"({"type":"launch","request_id":4,"request":{"capability":2,"request":"/a","response":"/b","digest":""}})",
       LaunchMessage{4, StartupLaunch{{"/a"}, {"/b"}, ""}}},
      {R"({"type":"launch","request_id":5,"request":[5,1,"K",true,"D"]})",
       LaunchMessage{5, UninstallRequest{RegisteredUninstall{"K", true, "D"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ElevationRequest request;
    IoFailure failure;
    ASSERT_TRUE(parse_request_line(c.line + "\n", request, failure)) << failure.message;
    EXPECT_TRUE(request == c.expected);
  }

  ElevationResponse hello;
  IoFailure failure;
  ASSERT_TRUE(parse_response_line(R"({"token":"t","protocol":"p","type":"hello"})", hello, failure));
  EXPECT_EQ(std::get<HelloResponse>(hello), (HelloResponse{"p", "t"}));
  ASSERT_TRUE(parse_response_line(R"(["hello","p",""])", hello, failure)) << failure.message;
  EXPECT_EQ(std::get<HelloResponse>(hello), (HelloResponse{"p", ""}));
}

TEST(ElevationMessageTest, RefusedRequestLinesNameTheirFault) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const std::string launch = R"({"type":"launch","request_id":1,"request":)";
  const std::vector<Case> cases = {
      {R"({"type":"launch","request_id":1,"request":{"capability":"maintenance","port":1,"token":"t"},"x":1})",
       "unknown field `x`"},
      {R"({"type":"launch","request_id":1,"request_id":2,"request":{"capability":"maintenance","port":1,"token":"t"}})",
       "duplicate field `request_id`"},
      {R"({"type":"launch","request":{"capability":"maintenance","port":1,"token":"t"}})",
       "missing field `request_id`"},
      {R"({"type":"Ping"})", "unknown variant `Ping`"},
      {R"({"request_id":1})", "missing field `type`"},
      {R"({"type":"launch","request_id":-1,"request":{"capability":"maintenance","port":1,"token":"t"}})",
       "integer `-1`"},
      {launch + R"({"capability":"uninstall","request":{"kind":"msi","product_code":"p"}}})", "missing field `kind`"},
      {launch + R"({"capability":"uninstall","product_code":"p"}})", "missing field `kind`"},
      {launch + R"(["uninstall"]})", "missing field `kind`"},
      {launch + R"({"capability":"uninstall","kind":"msi","product_code":5}})", "integer `5`"},
      {launch + R"({"capability":"uninstall","kind":"msi","kind":"msi","product_code":"p"}})",
       "duplicate field `kind`"},
      {launch + R"({"capability":"maintenance","capability":"startup","port":1,"token":"t"}})",
       "duplicate field `capability`"},
      {launch + R"({"capability":"startup","request":"/a","response":"/b","digest":"d","kind":"msi"}})",
       "unknown field `kind`, expected one of `request`, `response`, `digest`"},
      {launch + R"({"capability":"startup","request":"/a","response":"/b"}})", "missing field `digest`"},
      {launch + R"({"capability":"maintenance","port":65536,"token":"t"}})", "integer `65536`"},
      {launch + R"({"capability":"diskCleanup","execute":true,"port":1,"token":"t","parent_pid":-1}})", "integer `-1`"},
      {launch + R"({"capability":"diskCleanup","execute":"true","port":1,"token":"t","parent_pid":1}})",
       "string \"true\""},
      {launch + R"({"capability":"settings","request":"/a","response":"/b"}})", "missing field `digest`"},
      {launch + R"({"capability":6,"id":"a","digest":"d"}})", "variant index 0 <= i < 6"},
      {launch + R"({"capability":"Uninstall","kind":"msi","product_code":"p"}})", "unknown variant `Uninstall`"},
      {launch + R"(["uninstall","msi"]})", "invalid length 0"},
      {launch + R"("maintenance"})", "internally tagged enum LaunchRequest"},
      // Only the object form of a field-less ping may carry more than its tag.
      {R"(["ping",1])", "invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ElevationRequest request;
    IoFailure failure;
    ASSERT_FALSE(parse_request_line(c.line + "\n", request, failure));
    EXPECT_EQ(failure.kind, IoFailureKind::invalid_data);
    EXPECT_THAT(failure.message, HasSubstr(c.fault));
  }
}

TEST(ElevationMessageTest, RefusedResponseLinesNameTheirFault) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {R"({"type":"launched","request_id":1,"handle":2})", "missing field `process_id`"},
      {R"({"type":"launched","request_id":1,"handle":2,"process_id":4294967296})", "integer `4294967296`"},
      {R"({"type":"rejected","request_id":1,"code":5,"reason":"Native"})", "unknown variant `Native`"},
      {R"({"type":"rejected","request_id":1,"code":5,"reason":0})", "integer `0`"},
      {R"({"type":"hello","protocol":"p"})", "missing field `token`"},
      {R"({"type":"hello","protocol":"p","token":null})", "null"},
      {R"({"type":"hello","protocol":"p","token":"t","extra":1})", "expected `protocol` or `token`"},
      {R"({"type":"hello","protocol":"p","protocol":5,"token":"t"})", "duplicate field `protocol`"},
      {R"({"type":"hello","x":1,"protocol":5,"token":"t"})", "unknown field `x`"},
      {R"(["hello","p"])", "invalid length 1"},
      {R"(["hello","p","t","u"])", "invalid length 3"},
      {R"({"type":"bootstrapFailed","code":1.0})", "floating point"},
      {R"(["pong","extra"])", "invalid length"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
      {R"({"type":"hello","protocol":"p","token":"t","type":"hello"})", "duplicate field `type`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ElevationResponse response;
    IoFailure failure;
    ASSERT_FALSE(parse_response_line(c.line + "\n", response, failure));
    EXPECT_EQ(failure.kind, IoFailureKind::invalid_data);
    EXPECT_THAT(failure.message, HasSubstr(c.fault));
  }
}

}  // namespace
}  // namespace quillmere::platform::elevation
