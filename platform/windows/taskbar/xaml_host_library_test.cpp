#include "platform/windows/taskbar/xaml_host_library.h"

#include <gtest/gtest.h>

#include "platform/windows/taskbar/testdata/fake_xaml_taskbar.h"

namespace quillmere::platform::windows::taskbar {
namespace {

using namespace fakes;

const SessionKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct PacerFixture {
  AttachPacer pacer;
  std::vector<std::uint32_t> attaches;
  api::HResult attach_result = 0;
  std::vector<std::string> lines;
  api::HResult at(std::uint64_t now, std::uint32_t shell_pid = 700) {
    return pacer.answer(
        shell_pid, now,
        [&](std::uint32_t pid) {
          attaches.push_back(pid);
          return attach_result;
        },
        [&](std::string_view message, bool warning) {
          lines.push_back((warning ? "WARN " : "INFO ") + std::string(message));
        });
  }
};

TEST(XamlHostLibrary, AttachesArePacedAndGivenUpWhenNoTaskbarAnswers) {
  PacerFixture f;
  // No shell: nothing is loaded.
  EXPECT_EQ(f.at(1'000, 0), hresult::kPending);
  EXPECT_TRUE(f.attaches.empty());
  f.lines.clear();

  EXPECT_EQ(f.at(10'000), hresult::kPending);
  EXPECT_EQ(f.at(11'999), hresult::kPending);
  EXPECT_EQ(f.attaches, std::vector<std::uint32_t>{700});
  EXPECT_EQ(f.lines, std::vector<std::string>{"INFO resident_taskbar_xaml_attach code=0 shell_pid=700"});
  EXPECT_EQ(f.at(12'000), hresult::kPending);
  EXPECT_EQ(f.attaches.size(), 2u);
  // Attached over five seconds ago and still no host window: a pause of 30 s.
  EXPECT_EQ(f.at(15'001), hresult::kIslandNotFound);
  EXPECT_EQ(f.lines.back(), "WARN resident_taskbar_xaml_unavailable reason=primary_island_not_found");
  EXPECT_EQ(f.at(45'000), hresult::kIslandNotFound);
  EXPECT_EQ(f.attaches.size(), 2u);
  EXPECT_EQ(f.at(45'001), hresult::kPending);
  EXPECT_EQ(f.attaches.size(), 3u);

  // A refused attach is logged once and answered for 30 s without another try.
  PacerFixture refused;
  refused.attach_result = static_cast<api::HResult>(0x80070005u);
  EXPECT_EQ(refused.at(1'000), refused.attach_result);
  EXPECT_EQ(refused.at(30'999), refused.attach_result);
  EXPECT_EQ(refused.attaches.size(), 1u);
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{"WARN resident_taskbar_xaml_attach code=-2147024891 shell_pid=700"});
  EXPECT_EQ(refused.at(31'000), refused.attach_result);
  EXPECT_EQ(refused.attaches.size(), 2u);
  EXPECT_EQ(refused.lines.size(), 1u);
  // A new shell process is tried at once.
  EXPECT_EQ(refused.at(31'001, 800), refused.attach_result);
  EXPECT_EQ(refused.attaches.back(), 800u);
}

TEST(XamlHostLibrary, AttachDataCarriesTheKeyAndABoundedLogPath) {
  const AttachData data{kKey, kLog};
  const std::u16string text = encode_attach_data(data);
  EXPECT_TRUE(text.starts_with(u"0102030405060708090a0b0c0d0e0f10|"));
  EXPECT_EQ(decode_attach_data(text), data);
  const std::u16string key_text = text.substr(0, 33);
  for (const std::u16string& bad : {std::u16string(u"0102|") + kLog, key_text + u"C:\\logs\\other.log",
                                    key_text + std::u16string(1011, u'a') + u"Quillmere.log", u"zz" + text.substr(2),
                                    key_text, text.substr(0, 32) + u"!" + kLog}) {
    EXPECT_FALSE(decode_attach_data(bad)) << bad.size();
  }
  EXPECT_TRUE(decode_attach_data(key_text + std::u16string(1010, u'a') + u"Quillmere.log"));
}

struct HostFixture {
  FakeTaskbar taskbar;
  std::optional<XamlHostWindow> window;
  HostFixture() { window.emplace(taskbar, kFrame, kKey); }
  api::HResult send(const TaskbarApplyMessage& message) {
    const auto bytes = encode_apply_message(message);
    return window->on_copy_data(kApplyMessageTag, bytes);
  }
  static TaskbarApplyMessage apply(std::uint32_t pid, const SessionKey& key = kKey) {
    auto message = *make_apply_message(pid, 100, 40, 4, TaskbarPlacement::right, kLog);
    message.key = key;
    return message;
  }
};

TEST(XamlHostLibrary, OnlyMessagesWithTheSessionKeyTouchTheTaskbar) {
  HostFixture f;
  SessionKey guessed = kKey;
  guessed[15] ^= 1;
  EXPECT_EQ(f.send(HostFixture::apply(4242, guessed)), hresult::kAccessDenied);
  EXPECT_FALSE(f.window->state().applied);
  EXPECT_TRUE(f.taskbar.placed.empty());

  ASSERT_EQ(f.send(HostFixture::apply(4242)), api::hresult::kOk);
  // A release without the key, or with it but for another sender, leaves the reservation.
  EXPECT_EQ(f.send(make_release_message(4242, guessed)), hresult::kAccessDenied);
  EXPECT_EQ(f.send(make_release_message(999, kKey)), api::hresult::kOk);
  EXPECT_TRUE(f.window->state().applied);
  EXPECT_EQ(f.send(make_release_message(4242, kKey)), api::hresult::kOk);
  EXPECT_FALSE(f.window->state().applied);
  EXPECT_EQ(f.taskbar.elements[kRepeater].margin, Thickness{});

  // One byte short of the message is refused before anything else.
  const auto bytes = encode_apply_message(HostFixture::apply(4242));
  EXPECT_EQ(f.window->on_copy_data(kApplyMessageTag, std::span(bytes).first(bytes.size() - 1)),
            hresult::kInvalidArgument);
  EXPECT_EQ(f.window->on_copy_data(kApplyMessageTag + 1, bytes), hresult::kInvalidArgument);
}

TEST(XamlHostLibrary, TheWindowGivesTheRoomBackWhenItsOwnerOrItselfGoes) {
  HostFixture f;
  ASSERT_EQ(f.send(HostFixture::apply(4242)), api::hresult::kOk);
  f.window->on_timer();
  EXPECT_TRUE(f.window->state().applied);
  f.taskbar.owners[4242]->exited = true;
  f.window->on_timer();
  EXPECT_FALSE(f.window->state().applied);
  EXPECT_EQ(f.taskbar.elements[kRepeater].margin, Thickness{});

  ASSERT_EQ(f.send(HostFixture::apply(5151)), api::hresult::kOk);
  f.window.reset();
  EXPECT_EQ(f.taskbar.elements[kRepeater].margin, Thickness{});

  // A frame that is gone makes the window end itself; the next request attaches anew.
  HostFixture gone;
  gone.taskbar.elements.erase(kFrame);
  EXPECT_EQ(gone.send(HostFixture::apply(4242)), hresult::kPending);
  EXPECT_TRUE(gone.window->wants_destroy());
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
