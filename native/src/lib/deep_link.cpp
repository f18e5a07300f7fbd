/*
 * Takes links from the system to a completed sign-in. Batches of URLs arrive through the listener
 * and are held in LinkGate until the main page has loaded, because the outcome is emitted to that
 * page. After that they are checked and logged, and sign-in links go to SigninLinkQueue, which
 * completes them one at a time on a worker thread. The route state shares the gate and the queue
 * between the listener and the page-load hook.
 */
#include "deep_link.hpp"

#include "analytics/analytics.hpp"

#include "account/signin.hpp"
#include "diag.hpp"
#include "framework/instance.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

namespace tavro {

namespace {

// An absolute URL as the system hands it over: a scheme, a colon, no blank or control byte.
bool parses_as_url(const std::string& s) {
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F;
  });
}

// Only the input is lowercased, so kDeepLinkScheme itself must be lowercase for anything to match.
bool starts_with_scheme(const std::string& s) {
  const std::string prefix = std::string(kDeepLinkScheme) + "://";
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

void print(const std::string& line) { write_stdout_line(line); }

}  // namespace

bool is_signin_link(const std::string& url) {
  if (url.size() > kMaxLinkBytes || !starts_with_scheme(url) || !parses_as_url(url)) return false;
  // The 3 skips "://". The host ends at the first '/', '?' or '#', or at the end of the link, and
  // must equal "signin" exactly: "signin?c=1" passes, while "signin2" and "Signin" do not.
  const std::size_t start = std::string(kDeepLinkScheme).size() + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.compare(start, end == std::string::npos ? std::string::npos : end - start, "signin") == 0;
}

void SigninLinkQueue::submit(const std::string& link) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // The same link twice (a double click) would only end in a second, failing completion.
    if (running_ == link || std::find(waiting_.begin(), waiting_.end(), link) != waiting_.end()) return;
    // The limit counts waiting links only, not the one being completed. line_ runs with mu_ held,
    // so it must not call back into the queue.
    if (waiting_.size() >= kMaxWaitingLinks) {
      line_("[deeplink] sign-in link refused: " + std::to_string(waiting_.size()) + " already waiting\n");
      return;
    }
    waiting_.push_back(link);
    // An empty running_ means no worker exists. Claiming the link under the same lock keeps a
    // second submit from starting another worker.
    if (!running_) {
      running_ = waiting_.front();
      waiting_.pop_front();
      start = true;
    }
  }
  if (start) std::thread([this] { work(); }).detach();
}

void SigninLinkQueue::work() {
  // Linux allows thread names of at most 15 characters, which this one uses in full.
  pthread_setname_np(pthread_self(), "deeplink-signin");
  for (;;) {
    std::string link;
    {
      std::lock_guard lk(mu_);
      link = *running_;
    }
    // Completion runs unlocked so that submit is not blocked meanwhile; running_ stays set, so a
    // repeat of this link is still dropped.
    complete_(link);
    std::lock_guard lk(mu_);
    // The empty check and the reset share one lock: a concurrent submit either queues its link
    // before the check or finds running_ empty and starts a new worker.
    if (waiting_.empty()) {
      running_.reset();
      idle_.notify_all();
      return;
    }
    running_ = waiting_.front();
    waiting_.pop_front();
  }
}

void SigninLinkQueue::drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return !running_ && waiting_.empty(); });
}

void handle_signin_deep_link(const fw::json& payload, const std::function<void(const std::string&)>& submit,
                             const std::function<void(const std::string&)>& line) {
  if (!payload.is_array()) return;
  // The whole batch is checked before any link is acted on, so one malformed entry drops all of
  // them without a log line.
  for (const auto& u : payload)
    if (!u.is_string() || !parses_as_url(u.get<std::string>())) return;
  for (const auto& u : payload) {
    const std::string url = u.get<std::string>();
    line("[deeplink] " + account::link_for_log(url) + "\n");
    if (is_signin_link(url)) submit(url);
  }
}

void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string&) {
  if (auto links = app.try_state<fw::DeepLinks>()) links->handle_args(args);
  for (const auto& a : args)
    if (starts_with_scheme(a)) print("[deeplink] " + account::link_for_log(a) + "\n");
  if (fw::Window* w = app.window("main")) w->focus();
}

// Returns true when the gate kept the batch and false when the caller must handle it. Test and
// append share the lock, so a batch cannot slip in behind open() and stay held.
bool LinkGate::hold(const fw::json& urls) {
  std::lock_guard lk(mu_);
  if (open_) return false;
  held_.push_back(urls);
  return true;
}

std::vector<fw::json> LinkGate::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  // Emptying held_ means a later load of the main page gets no batches and repeats no sign-in.
  return std::exchange(held_, {});
}

namespace {

struct DeepLinkRoute {
  std::shared_ptr<SigninLinkQueue> queue;
  LinkGate gate;
  void handle(const fw::json& urls) {
    handle_signin_deep_link(urls, [this](const std::string& l) { queue->submit(l); }, print);
  }
};

}  // namespace

void deep_links_page_loaded(fw::App& app, const std::string& label) {
  if (label != "main") return;
  if (auto route = app.try_state<DeepLinkRoute>())
    for (const auto& urls : route->gate.open()) route->handle(urls);
}

void register_deep_link_sign_in(fw::App& app) {
  auto links = app.try_state<fw::DeepLinks>();
  if (!links) return;
  fw::App* a = &app;
  auto queue = std::make_shared<SigninLinkQueue>(
      [a](const std::string& link) {
        account::SigninDeps deps;
        deps.track = [a](const std::string& event, const fw::json& props) {
          analytics::track_analytics(*a, event, props);
        };
        account::DeepLinkOutcome o = account::complete_deep_link_sign_in(deps, link);
        a->emit_to("main", o.event, o.payload);
      },
      print);
  auto route = std::make_shared<DeepLinkRoute>();
  route->queue = queue;
  app.manage<DeepLinkRoute>(route);
  links->listen([route](const fw::json& urls) {
    if (!route->gate.hold(urls)) route->handle(urls);
  });
}

}  // namespace tavro
