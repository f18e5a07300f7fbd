/*
 * Turns usage events into JSON bodies and posts them from a background thread. An event passes
 * from the page command or a host call through track_analytics into the pipe, which builds the
 * body on the caller's thread and queues it; the delivery thread takes bodies out in order. One
 * mutex guards the queue and the stop and overflow flags. start_analytics has to publish the pipe
 * first, since events recorded before that are dropped.
 */
#include "analytics.hpp"

#include "framework/app.hpp"
#include "app/app_config.hpp"
#include "app/diag.hpp"
#include "store/store.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdio>

namespace tavro::analytics {

bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 48) return false;
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string new_device_id() {
  // A function-local static is initialised once, even with several threads calling, so sodium_init
  // runs before the first random bytes are drawn.
  static const int init = sodium_init();
  (void)init;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The top four bits of byte 6 become the version, 4, and the top two of byte 8 the variant,
  // binary 10: 0xA7 becomes 0x47, and 0xC1 becomes 0x81.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool is_device_id_text(const std::string& stored) {
  // With exceptions off, malformed text gives a discarded value, which is not a string. The quotes
  // are part of the stored form: "abc" in quotes passes, bare abc does not.
  fw::json j = fw::json::parse(stored, nullptr, false);
  return j.is_string() && !j.get_ref<const std::string&>().empty();
}

fw::json build_event(const std::string& api_key, const std::string& event, const std::string& device_id,
                     const std::string& app_version, const fw::json& props) {
  fw::json p = {{"app", "tavro-live"}, {"app_version", app_version}, {"os", "linux"}};
  if (props.is_object() && props.dump(-1, ' ', false, fw::json::error_handler_t::replace).size() <= kMaxPropertiesBytes)
    for (auto it = props.begin(); it != props.end(); ++it) p[it.key()] = it.value();
  return {{"api_key", api_key}, {"event", event}, {"distinct_id", device_id}, {"properties", p}};
}

bool configured(const AnalyticsSettings& s) { return !s.api_key.empty() && transport_allowed(s.base); }

Pipe::Pipe(AnalyticsSettings settings, Deps deps) : settings_(std::move(settings)), deps_(std::move(deps)) {
  // Started in the constructor body, when the queue, mutex and flags the thread uses already
  // exist.
  thread_ = std::thread([this] { deliver(); });
}

Pipe::~Pipe() {
  {
    // Setting the flag under the mutex keeps the change from falling between the thread's check
    // and its wait, where the wake-up would be lost. The join then waits for a post already
    // running.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Pipe::track(const std::string& event, const fw::json& props) {
  // Switched off: nothing is built, and no device id is read or made.
  if (auto on = deps_.read_setting("analytics.enabled"); on && *on == "false") return;
  fw::json body = build_event(settings_.api_key, event, deps_.device_id(), deps_.app_version, props);
  std::string text = body.dump(-1, ' ', false, fw::json::error_handler_t::replace);
  bool first_overflow = false;
  {
    std::lock_guard lk(mu_);
    // At 256 waiting events the oldest leaves before the new one enters, so the queue stays at
    // 256. The line about it is printed once per pipe, after the lock is released.
    if (queue_.size() >= kQueueLimit) {
      queue_.pop_front();
      first_overflow = !overflow_logged_;
      overflow_logged_ = true;
    }
    queue_.push_back(std::move(text));
  }
  cv_.notify_one();
  if (first_overflow) deps_.out("[analytics] queue full: dropping the oldest events\n");
}

void Pipe::deliver() {
  const std::string url = settings_.base + "/capture/";
  bool first = true;
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is looked at, so stopping does not wait for the remaining events
      // to be posted.
      if (stopping_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    // Posted without holding the lock, so track can go on queuing during a slow request. The body
    // has already left the queue and is not retried on failure; only the first outcome is printed.
    auto err = deps_.post(url, body);
    if (first) {
      deps_.out(err ? "[analytics] delivery failed (dropping): " + *err + "\n" : "[analytics] first event delivered\n");
      first = false;
    }
  }
}

namespace {

// Filled once by start_analytics and never emptied; the pipe lives as long as the process.
std::atomic<Pipe*>& cell() {
  static std::atomic<Pipe*> p{nullptr};
  return p;
}

std::string device_id_of(fw::App& app) {
  std::string text = get_or_init_setting(app, "device.id", is_device_id_text,
                                         [] { return fw::json(new_device_id()).dump(); });
  // The setting holds JSON text, so parsing removes the quotes that dump added. If the text is
  // still no string, a fresh id is returned without being saved here.
  fw::json j = fw::json::parse(text, nullptr, false);
  return j.is_string() ? j.get<std::string>() : new_device_id();
}

}  // namespace

std::optional<std::string> post_event(const std::string& url, const std::string& body) {
  HttpAnswer a = http_call(url, body, kDeliveryTimeoutMs, kMaxCaptureAnswerBytes);
  if (a.ok) return std::nullopt;
  return a.error;
}

void start_analytics(fw::App& app) {
  AnalyticsSettings s = analytics_settings();
  if (configured(s) && !cell().load()) {
    Deps d;
    // The callbacks hold app by reference, so it must stay valid for as long as events are
    // recorded.
    d.read_setting = [&app](const std::string& key) { return get_setting(app, key); };
    d.device_id = [&app] { return device_id_of(app); };
    d.post = post_event;
    d.out = [](const std::string& line) { write_stdout_line(line); };
    d.app_version = package_version();
    auto* pipe = new Pipe(std::move(s), std::move(d));
    Pipe* expected = nullptr;
    // If another caller has published a pipe in the meantime, the exchange fails and this one is
    // deleted, which also stops its thread.
    if (!cell().compare_exchange_strong(expected, pipe)) delete pipe;
  }
  track_analytics(app, "app_launched", fw::json::object());
}

void track_analytics(fw::App&, const std::string& event, const fw::json& props) {
  if (Pipe* p = cell().load()) p->track(event, props);
}

void register_analytics_commands(fw::Dispatcher& d) {
  d.add({"track_event",
         fw::Kind::Sync,
         {{"event", fw::ArgType::String}, {"props", fw::ArgType::Value, true}},
         [](fw::Invocation& inv) -> fw::json {
           const std::string event = inv.str("event");
           // A bad name is answered with null, just like a recorded event, so the page sees no
           // error.
           if (!valid_event_name(event)) return nullptr;
           fw::json props = inv.has("props") ? inv.value("props") : fw::json(nullptr);
           track_analytics(inv.app(), event, props.is_null() ? fw::json::object() : props);
           return nullptr;
         }});
  // The page asks for the id rather than making its own, so the two halves never store two.
  d.add({"device_id", fw::Kind::Sync, {}, [](fw::Invocation& inv) -> fw::json { return device_id_of(inv.app()); }});
}

}  // namespace tavro::analytics
