// The sender pool: where frames of either frame source meet the NDI and local share senders.
#pragma once

#include "ndi.hpp"
#include "spout.hpp"
#include "types.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

inline constexpr const char* kSenderName = "TAVRO Zive";

struct SenderPoolOptions {
  std::string name = kSenderName;  // both senders are published under it
  MonoClock now;                   // steady_clock when empty
  /// The NDI runtime, or nullptr when none is installed; the installed one when empty.
  std::function<const NdiRuntime*()> ndi_runtime;
};

/// One per process. The mutex guards the senders, the last creation attempt and the owner;
/// the three flags are read without it.
class SenderPool {
 public:
  explicit SenderPool(SenderPoolOptions opts = {});
  ~SenderPool();  // the NDI sender first, then the local share
  SenderPool(const SenderPool&) = delete;
  SenderPool& operator=(const SenderPool&) = delete;

  std::atomic<bool> ndi_enabled{true};
  std::atomic<bool> local_enabled{true};
  /// true: only window-capture frames reach the senders; false: only posted frames do.
  std::atomic<bool> capture_owns{false};

  /// The NDI runtime the pool uses (nullptr: NDI unavailable). The first call may load it.
  const NdiRuntime* ndi_runtime() const { return opts_.ndi_runtime(); }
  std::chrono::steady_clock::time_point now() const { return opts_.now(); }
  const std::string& name() const { return opts_.name; }

 private:
  friend SendReport send_to_senders(SenderPool&, FrameSource, const SenderFrame&);
  friend void release_senders(SenderPool&, FrameSource);
  friend void shutdown_senders(SenderPool&);
  friend void set_sender_enabled(SenderPool&, const std::string&, bool);

  SenderPoolOptions opts_;
  std::mutex mu_;
  NdiSender ndi_;
  LocalShareSenderHandle spout_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  std::optional<FrameSource> owner_;
  bool spout_failing_ = false;  // the last local share send failed (logged once per run)
};

/// Sends one frame to both senders when its source owns them, making missing senders at
/// most once a second (outside the lock). Never fails; trouble is logged and shows in the
/// report.
SendReport send_to_senders(SenderPool& pool, FrameSource source, const SenderFrame& frame);

/// Destroys both senders when that source owns them. Called with Wincap when the output
/// window closes.
void release_senders(SenderPool& pool, FrameSource source);

/// Destroys both senders whoever owns them, so that nothing stays published after the
/// process ends (the local share's name would outlive it).
void shutdown_senders(SenderPool& pool);

/// The pool's part of `sender_set_enabled`: "ndi" or "local" (exact); other kinds change
/// nothing. Switching a kind off destroys its sender at once.
void set_sender_enabled(SenderPool& pool, const std::string& kind, bool enabled);

}  // namespace tavro
