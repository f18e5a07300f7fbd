// The newest world state pushed by the control window, pulled by the output window.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro {

class WorldStateBus {
 public:
  /// Receives {"gen": number of pushes so far, "state": the newest value}.
  using Waiter = std::function<void(nlohmann::json)>;

  /// Replaces the held value; the previous one is dropped. Every waiting pull that asked for
  /// something newer than what was held until now is answered with it, outside the lock; a
  /// pull that asked for a later push keeps waiting.
  void push(nlohmann::json v) {
    std::vector<Waiter> ready;
    nlohmann::json answer;
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
      ++gen_;
      const auto gen = static_cast<int64_t>(gen_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->after < gen) {
          ready.push_back(std::move(it->w));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      if (!ready.empty()) answer = answer_locked();
    }
    for (auto& w : ready) w(answer);
  }

  /// A copy of the newest value, or null before the first push.
  nlohmann::json latest() const {
    std::lock_guard lk(mu_);
    return value_ ? *value_ : nlohmann::json(nullptr);
  }

  /// Answers at once when a push newer than `after` is held, else at the first push newer
  /// than `after`. The output window keeps a few such pulls waiting, for the next pushes one
  /// by one: a page that is busy drawing while several pushes arrive then finds the newest
  /// among its answers when it is free, instead of the first push's state and a second round
  /// trip for the newest. A reloaded page leaves its old pulls waiting until their pushes;
  /// past `kMaxWaiters` the oldest is answered at once, so waiters never pile up.
  void wait_newer(int64_t after, Waiter w) {
    Waiter oldest;
    nlohmann::json answer;
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (value_ && static_cast<int64_t>(gen_) > after) {
        now = true;
      } else {
        if (waiters_.size() >= kMaxWaiters) {
          oldest = std::move(waiters_.front().w);
          waiters_.erase(waiters_.begin());
        }
        waiters_.push_back({after, std::move(w)});
      }
      if (now || oldest) answer = answer_locked();
    }
    if (now) w(answer);
    if (oldest) oldest(answer);
  }

  static constexpr std::size_t kMaxWaiters = 16;

 private:
  nlohmann::json answer_locked() const {
    return {{"gen", gen_}, {"state", value_ ? *value_ : nlohmann::json(nullptr)}};
  }

  mutable std::mutex mu_;
  std::optional<nlohmann::json> value_;
  uint64_t gen_ = 0;
  struct Waiting {
    int64_t after;
    Waiter w;
  };
  std::vector<Waiting> waiters_;
};

}  // namespace tavro
