#include "pool.hpp"

#include "framework/io.hpp"
#include "app/diag.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavro {

namespace {


// Creation is retried by frames at least this long after the previous attempt of either kind.
constexpr auto kRetryPace = std::chrono::seconds(1);

}  // namespace

Made<LocalShareSenderHandle> create_spout_sender(const std::string& name, FrameSource source) {
  std::string text = name;
  LocalShareSender* s = spout_sender_create(text.c_str(), source == FrameSource::Wincap ? 1 : 0);
  if (!s) return {nullptr, "spoutDX init failed (no D3D11 device?)"};
  return {LocalShareSenderHandle(s), {}};
}

SenderPool::SenderPool(SenderPoolOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
  if (!opts_.ndi_runtime) opts_.ndi_runtime = [] { return installed_ndi_runtime(); };
}

SenderPool::~SenderPool() {
  ndi_.reset();
  spout_.reset();
}

SendReport send_to_senders(SenderPool& p, FrameSource source, const SenderFrame& frame) {
  if (p.capture_owns.load() != (source == FrameSource::Wincap)) return {};
  const bool ndi_on = p.ndi_enabled.load();
  const bool local_on = p.local_enabled.load();
  // Looking the runtime up may load it the first time: never under the lock.
  const NdiRuntime* rt = ndi_on ? p.ndi_runtime() : nullptr;

  NdiSender old_ndi;
  LocalShareSenderHandle old_spout;
  bool want_ndi = false, want_spout = false;
  {
    std::lock_guard lk(p.mu_);
    if (p.owner_ != source) {
      p.owner_ = source;
      p.last_attempt_.reset();
      write_stdout_line(std::string("[senders] owner \u2192 ") + frame_source_text(source) + "\n");
      old_ndi = std::move(p.ndi_);
      old_spout = std::move(p.spout_);
    }
    auto now = p.now();
    if (!p.last_attempt_ || now - *p.last_attempt_ >= kRetryPace) {
      want_ndi = ndi_on && rt && !p.ndi_;
      want_spout = local_on && !p.spout_;
      if (want_ndi || want_spout) p.last_attempt_ = now;
    }
  }
  old_ndi.reset();
  old_spout.reset();

  NdiSender made_ndi;
  LocalShareSenderHandle made_spout;
  if (want_ndi) {
    auto r = create_ndi_sender(*rt, p.name());
    if (r.ok())
      made_ndi = std::move(r.value);
    else
      fw::stderr_line("[senders] NDI init failed (retrying): " + r.error);
  }
  if (want_spout) {
    auto r = create_spout_sender(p.name(), source);
    if (r.ok())
      made_spout = std::move(r.value);
    else
      fw::stderr_line("[senders] Spout init failed (retrying): " + r.error);
  }

  std::unique_lock lk(p.mu_);
  if (p.owner_ != source) {
    // Released, or taken over by the other source, while these were being made.
    lk.unlock();
    made_spout.reset();
    made_ndi.reset();
    return {};
  }
  // A kind switched off while its sender was being made must not come back to life: the
  // disable already ran and found nothing to destroy.
  NdiSender unwanted_ndi;
  LocalShareSenderHandle unwanted_spout;
  if (made_ndi) {
    if (p.ndi_enabled.load())
      p.ndi_ = std::move(made_ndi);  // a sender made meanwhile by another call goes here
    else
      unwanted_ndi = std::move(made_ndi);
  }
  if (made_spout) {
    if (p.local_enabled.load())
      p.spout_ = std::move(made_spout);
    else
      unwanted_spout = std::move(made_spout);
  }

  SendReport rep;
  const uint32_t stride = frame.stride();
  if (p.ndi_) {
    auto t0 = p.now();
    p.ndi_.send(frame);
    rep.ndi_ms = duration_ms(p.now() - t0);
  }
  if (p.spout_) {
    auto t0 = p.now();
    bool sent = spout_sender_send(p.spout_.get(), frame.pixels, frame.width, frame.height, stride);
    rep.spout_ms = duration_ms(p.now() - t0);
    // A share that cannot be written (the name held by another user's object, no room for
    // the segment) is not published, whatever exists on our side: it reads as not active,
    // and the first failure of a run of them is logged.
    rep.spout_active = sent;
    if (!sent && !p.spout_failing_)
      fw::stderr_line("[senders] local share \"" + p.name() + "\" cannot be written");
    p.spout_failing_ = !sent;
  }
  rep.ndi_active = static_cast<bool>(p.ndi_);
  rep.ndi_connections = p.ndi_ ? p.ndi_.connections() : 0;
  lk.unlock();
  unwanted_spout.reset();
  unwanted_ndi.reset();
  return rep;
}

void release_senders(SenderPool& p, FrameSource source) {
  std::lock_guard lk(p.mu_);
  if (p.owner_ != source) return;
  p.ndi_.reset();
  p.spout_.reset();
  p.owner_.reset();
  write_stdout_line(std::string("[senders] released by ") + frame_source_text(source) + "\n");
}

void shutdown_senders(SenderPool& p) {
  std::lock_guard lk(p.mu_);
  p.ndi_.reset();
  p.spout_.reset();
  p.owner_.reset();
}

void set_sender_enabled(SenderPool& p, const std::string& kind, bool enabled) {
  std::atomic<bool>* flag = kind == "ndi" ? &p.ndi_enabled : kind == "local" ? &p.local_enabled : nullptr;
  if (!flag) return;
  flag->exchange(enabled);
  if (!enabled) {
    std::lock_guard lk(p.mu_);
    if (kind == "ndi")
      p.ndi_.reset();
    else
      p.spout_.reset();
  }
  write_stdout_line("[senders] " + kind + (enabled ? " enabled\n" : " disabled\n"));
}

}  // namespace tavro
