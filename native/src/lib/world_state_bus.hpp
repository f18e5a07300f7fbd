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

  /// Replaces the held value; the previous one is dropped. Every waiting pull is answered
  /// with it, outside the lock.
  void push(nlohmann::json v) {
    std::vector<Waiter> ready;
    nlohmann::json answer;
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
      ++gen_;
      ready.swap(waiters_);
      if (!ready.empty()) answer = answer_locked();
    }
    for (auto& w : ready) w(answer);
  }

  /// A copy of the newest value, or null before the first push.
  nlohmann::json latest() const {
    std::lock_guard lk(mu_);
    return value_ ? *value_ : nlohmann::json(nullptr);
  }

  /// Answers at once when a push newer than `after` is held, else at the next push. The
  /// output window keeps one such pull waiting, so a state reaches it as soon as it is
  /// pushed instead of at its next frame's request. A reloaded page leaves its old pull
  /// waiting until the next push; past `kMaxWaiters` the oldest is answered at once, so
  /// waiters never pile up.
  void wait_newer(int64_t after, Waiter w) {
    Waiter oldest;
    nlohmann::json answer;
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (value_ && static_cast<int64_t>(gen_) != after) {
        now = true;
      } else {
        if (waiters_.size() >= kMaxWaiters) {
          oldest = std::move(waiters_.front());
          waiters_.erase(waiters_.begin());
        }
        waiters_.push_back(std::move(w));
      }
      if (now || oldest) answer = answer_locked();
    }
    if (now) w(answer);
    if (oldest) oldest(answer);
  }

  static constexpr std::size_t kMaxWaiters = 8;

 private:
  nlohmann::json answer_locked() const {
    return {{"gen", gen_}, {"state", value_ ? *value_ : nlohmann::json(nullptr)}};
  }

  mutable std::mutex mu_;
  std::optional<nlohmann::json> value_;
  uint64_t gen_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace tavro
