#include "platform/host/named_thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

namespace quillmere::platform::host {
namespace {

// The calling thread's own name: each thread reads only its own.
thread_local std::string t_thread_name;

struct Start {
  std::string name;
  std::function<void()> work;
};

void* run_named(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  t_thread_name = std::move(start->name);
  // A name the system refuses leaves the thread under its inherited name; the program still has the whole one.
  (void)::pthread_setname_np(::pthread_self(), system_thread_name(t_thread_name).c_str());
  const auto work = std::move(start->work);
  start.reset();
  try {
    work();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

error::PlatformError system_reason(int code) {
  return error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::system_category().message(code));
}

}  // namespace

struct NamedThread::Running {
  pthread_t thread{};
};

std::string system_thread_name(std::string_view name) {
  if (name.size() <= kSystemThreadNameBytes) return std::string(name);
  std::size_t end = kSystemThreadNameBytes;
  // Back to the first byte of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
  return std::string(name.substr(0, end));
}

std::string_view current_thread_name() noexcept { return t_thread_name; }

std::expected<std::string, error::PlatformError> current_system_thread_name() {
  // The system's limit and the terminating zero.
  char name[kSystemThreadNameBytes + 1] = {};
  if (const int code = ::pthread_getname_np(::pthread_self(), name, sizeof name); code != 0) {
    return std::unexpected(system_reason(code));
  }
  return std::string(name);
}

NamedThread::NamedThread() noexcept = default;
NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    running_ = std::move(other.running_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

std::expected<NamedThread, error::PlatformError> NamedThread::start(std::string name, std::function<void()> work,
                                                           std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (const int code = ::pthread_attr_init(&attributes); code != 0) return std::unexpected(system_reason(code));
  int code = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(work)});
  auto running = std::make_unique<Running>();
  if (code == 0) code = ::pthread_create(&running->thread, &attributes, run_named, start.get());
  (void)::pthread_attr_destroy(&attributes);
  if (code != 0) return std::unexpected(system_reason(code));
  // The thread owns its start now.
  (void)start.release();
  NamedThread thread;
  thread.running_ = std::move(running);
  return thread;
}

bool NamedThread::joinable() const noexcept { return running_ != nullptr; }

void NamedThread::join() noexcept {
  if (!running_) return;
  (void)::pthread_join(running_->thread, nullptr);
  running_.reset();
}

}  // namespace quillmere::platform::host
