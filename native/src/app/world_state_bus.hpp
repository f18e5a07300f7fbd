// The newest world state pushed by the control window, pulled by the output window.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace tavro {

class WorldStateBus {
 public:
  /// Replaces the held value; the previous one is dropped.
  void push(nlohmann::json v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  /// A copy of the newest value, or null before the first push.
  nlohmann::json latest() const {
    std::lock_guard lk(mu_);
    return value_ ? *value_ : nlohmann::json(nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::optional<nlohmann::json> value_;
};

}  // namespace tavro
