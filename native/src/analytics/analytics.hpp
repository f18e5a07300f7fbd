// Anonymous usage events: built on the caller's thread, queued, and posted one at a time by
// a single delivery thread. Recording never blocks and never fails visibly; an event that
// cannot be recorded or delivered is dropped.
#pragma once

#include <cstddef>

#include "framework/dispatch.hpp"
#include "app/outside.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fw {
class App;
}

namespace tavro::analytics {

/// Event names: 1 to 48 bytes of a-z, 0-9 and "_".
bool valid_event_name(const std::string& name);

/// A new random UUID, version 4, lower-case and hyphenated.
std::string new_device_id();
/// Whether a stored "device.id" text is a usable id: a non-empty JSON string.
bool is_device_id_text(const std::string& stored);

/// Whole-request limit of one delivery.
inline constexpr long kDeliveryTimeoutMs = 4000;
// The collector's answer is never read; a short status text is all it may send.
inline constexpr std::size_t kMaxCaptureAnswerBytes = 16 * 1024;
/// Events waiting beyond this many push out the oldest: an unreachable service must not
/// let the queue grow for the whole show.
inline constexpr std::size_t kQueueLimit = 256;
/// Caller properties larger than this (as JSON) are left out of the event.
inline constexpr std::size_t kMaxPropertiesBytes = 4096;

/// The request body: api_key, event, distinct_id and the properties (the common ones, then
/// the caller's members when `props` is an object), every object sorted by key.
fw::json build_event(const std::string& api_key, const std::string& event, const std::string& device_id,
                     const std::string& app_version, const fw::json& props);

/// What the pipe reaches outside itself.
struct Deps {
  std::function<std::optional<std::string>(const std::string& key)> read_setting;
  std::function<std::string()> device_id;  // reads "device.id", creating it when needed
  /// Posts one body; nullopt on success, else the client's error text.
  std::function<std::optional<std::string>(const std::string& url, const std::string& body)> post;
  std::function<void(const std::string& line)> out;  // one line to standard output
  std::string app_version;
};

/// The queue and its delivery thread.
class Pipe {
 public:
  Pipe(AnalyticsSettings settings, Deps deps);
  ~Pipe();  // stops the thread; events still queued are dropped
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  /// Builds and queues one event; never waits for the network.
  void track(const std::string& event, const fw::json& props);

 private:
  void deliver();

  AnalyticsSettings settings_;
  Deps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool overflow_logged_ = false;
  std::thread thread_;
};

/// Whether the settings name a service events may go to.
bool configured(const AnalyticsSettings& s);

/// Once per process, from the set-up hook: opens the queue when the analytics service is
/// configured (otherwise every event is dropped), then records "app_launched".
void start_analytics(fw::App& app);

/// POST of one event over the shared client, bounded in time and answer size; nullopt on
/// success, else the client's error text.
std::optional<std::string> post_event(const std::string& url, const std::string& body);
/// The host's one entry for usage events. Callable from any thread.
void track_analytics(fw::App& app, const std::string& event, const fw::json& props);

/// track_event (page events) and device_id (the install's id, made once with the store).
void register_analytics_commands(fw::Dispatcher& d);

}  // namespace tavro::analytics
