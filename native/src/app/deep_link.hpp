// Deep links of the application ("tavro-live://..."): a second start's hand-over, the
// listener of opened links, and the sign-in completions they start.
#pragma once

#include "framework/app.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavro {

inline constexpr const char* kDeepLinkScheme = "tavro-live";
/// Longer texts are no sign-in link of ours.
inline constexpr std::size_t kMaxLinkBytes = 4096;
/// Sign-in links waiting behind the running completion; more are refused.
inline constexpr std::size_t kMaxWaitingLinks = 4;

/// Scheme "tavro-live" (any case), host exactly "signin", no user or port, within the cap.
bool is_signin_link(const std::string& url);

/// Runs sign-in completions one at a time on a thread of their own, so that a flood of
/// links never becomes a flood of threads. A link already waiting or running is not queued
/// again; beyond the waiting limit a link is refused with a line.
class SigninLinkQueue {
 public:
  using Complete = std::function<void(const std::string& link)>;
  using Line = std::function<void(const std::string& line)>;
  SigninLinkQueue(Complete complete, Line line) : complete_(std::move(complete)), line_(std::move(line)) {}

  void submit(const std::string& link);
  /// Waits until nothing runs or waits (tests).
  void drain();

 private:
  void work();
  Complete complete_;
  Line line_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::string> waiting_;
  std::optional<std::string> running_;
};

/// The listener of "deep-link://new-url": prints each link without its query and fragment
/// and submits the sign-in links. A payload that is not a list of URLs is dropped whole.
void handle_signin_deep_link(const fw::json& payload, const std::function<void(const std::string&)>& submit,
                             const std::function<void(const std::string&)>& line);

/// A second start's arguments: handed to the deep-link service (which announces a link to
/// the listener above: the one route to a completion), each of our links printed without
/// its query, and the control window asked to take the focus.
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

/// Holds opened links until the control window's page can hear the outcome: an event sent
/// before its listeners exist would be lost (a link given to the first start arrives
/// during set-up, long before the page has loaded).
class LinkGate {
 public:
  /// True when the payload was held.
  bool hold(const fw::json& urls);
  /// Opens the gate; answers what was held, in order. Later calls answer nothing.
  std::vector<fw::json> open();

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<fw::json> held_;
};

/// Connects the deep-link service to the sign-in completion; the set-up hook's last step.
void register_deep_link_sign_in(fw::App& app);

/// A window's page has loaded: the control window's first load opens the gate.
void deep_links_page_loaded(fw::App& app, const std::string& label);

}  // namespace tavro
