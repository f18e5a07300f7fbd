// The two small channels between a capture start and its thread: the stop channel, whose
// sending end is the running capture's handle (dropping it is the stop), and the start
// report, which carries the thread's one answer back to the waiting start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

namespace detail {
struct StopShared {
  std::mutex mu;
  std::condition_variable cv;
  bool sender_gone = false;
  bool message = false;
};
struct ReportShared {
  std::mutex mu;
  std::condition_variable cv;
  bool sender_gone = false;
  std::optional<std::optional<std::string>> report;  // nullopt inside: success
};
}  // namespace detail

/// Sending end of a stop channel. Nothing is ever sent: its end of life is the message.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopShared> s) : s_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      disconnect();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~StopSender() { disconnect(); }

 private:
  void disconnect() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::StopShared> s_;
};

class StopReceiver {
 public:
  enum class Got { Timeout, Disconnected };
  explicit StopReceiver(std::shared_ptr<detail::StopShared> s) : s_(std::move(s)) {}
  /// Waits at most `timeout` for the sending end to go.
  Got recv_timeout(std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->sender_gone || s_->message; }) ? Got::Disconnected
                                                                                        : Got::Timeout;
  }

 private:
  std::shared_ptr<detail::StopShared> s_;
};

inline std::pair<StopSender, StopReceiver> stop_channel() {
  auto s = std::make_shared<detail::StopShared>();
  return {StopSender(s), StopReceiver(s)};
}

/// The thread's end of the start report: one report at most; going away without one
/// closes the channel.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<detail::ReportShared> s) : s_(std::move(s)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) = delete;
  ~ReportSender() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
  }
  /// nullopt reports success, a text the failure. Kept even when nobody waits any more.
  void send(std::optional<std::string> failure) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->report) return;
      s_->report.emplace(std::move(failure));
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::ReportShared> s_;
};

class ReportReceiver {
 public:
  explicit ReportReceiver(std::shared_ptr<detail::ReportShared> s) : s_(std::move(s)) {}
  /// The report, or nullopt when none came within `timeout` or the thread ended without one.
  std::optional<std::optional<std::string>> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return s_->report.has_value() || s_->sender_gone; });
    return s_->report;
  }

 private:
  std::shared_ptr<detail::ReportShared> s_;
};

inline std::pair<ReportSender, ReportReceiver> report_channel() {
  auto s = std::make_shared<detail::ReportShared>();
  return {ReportSender(s), ReportReceiver(s)};
}

}  // namespace tavro
