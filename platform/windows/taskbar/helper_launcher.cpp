#include "platform/windows/taskbar/helper_launcher.h"

#include "platform/windows/taskbar/layout_helper.h"

namespace quillmere::platform::windows::taskbar {

namespace {

class ChildHelperProcess final : public HelperProcess {
 public:
  ChildHelperProcess(host::PipedChild child, host::MonotonicClock steady)
      : child_(std::move(child)), steady_(std::move(steady)), reader_([this](std::span<char> into) { return read_until_deadline(into); }) {}
  ChildHelperProcess(const ChildHelperProcess&) = delete;
  ChildHelperProcess& operator=(const ChildHelperProcess&) = delete;

  std::uint32_t pid() const override { return child_.pid(); }

  std::expected<void, std::int32_t> write_line(std::string_view line) override {
    if (auto written = child_.write_all(line); !written) return std::unexpected(written.error());
    return {};
  }

  // A line cut short by the time limit stays in the reader for the next call.
  std::expected<std::string, LineError> read_line(std::chrono::milliseconds limit) override {
    deadline_ = steady_() + limit;
    return reader_.next();
  }

  void close_input() override { child_.close_input(); }
  std::optional<std::string> wait_for_exit(std::chrono::milliseconds limit) override {
    return child_.wait_for_exit(limit);
  }
  void terminate() override { child_.terminate(); }

 private:
  std::expected<std::size_t, int> read_until_deadline(std::span<char> into) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - steady_());
    if (left.count() <= 0) return std::unexpected(RecordLineReader::kSourceTimedOut);
    const auto read = child_.read_some(into, left);
    if (read) return *read;
    return std::unexpected(read.error() == host::ChildReadError::timed_out ? RecordLineReader::kSourceTimedOut : 1);
  }

  host::PipedChild child_;
  host::MonotonicClock steady_;
  RecordLineReader reader_;
  HelperTime deadline_{};
};

}  // namespace

std::expected<std::unique_ptr<HelperProcess>, Failure> ChildHelperLauncher::start(
    const std::filesystem::path& log_path) {
  if (!executable_) return std::unexpected(failure(FailureStage::spawn));
  auto child =
      host::PipedChild::start(*executable_, {std::string(kTaskbarLayoutHelperSwitch), log_path.string()}, clock_);
  if (!child) {
    return std::unexpected(failure(FailureStage::spawn, static_cast<std::uint32_t>(child.error().os_code.value_or(0))));
  }
  return std::make_unique<ChildHelperProcess>(std::move(*child), clock_.steady());
}

}  // namespace quillmere::platform::windows::taskbar
