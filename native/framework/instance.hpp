// One instance per user: a lock and a Unix socket in a private runtime folder; a second
// start hands its arguments to the running one and ends. Deep links: the URL schemes the
// application opens, their desktop registration, and the announcement of opened links.
#pragma once

#include "app.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fw {

/// The private folder of the instance lock: $XDG_RUNTIME_DIR/<identifier>, or
/// /tmp/<identifier>-<uid> without a usable runtime folder. Created 0700; nullopt with the
/// reason when it exists but is not a private folder of this user.
struct RuntimeDir {
  std::optional<std::string> path;
  std::string error;
};
RuntimeDir instance_dir(const std::string& identifier);

/// The outcome of claiming the instance.
struct InstanceClaim {
  enum Kind { Primary, HandedOver, Failed } kind = Failed;
  int listen_fd = -1;  // Primary: the socket second starts connect to
  int lock_fd = -1;    // Primary: held for the life of the process
  std::string error;
};

/// Takes the lock, or hands `args` and `cwd` to the instance that holds it and waits for
/// its acknowledgement. A holder that is still starting is waited for up to `wait_ms`.
InstanceClaim claim_instance(const std::string& dir, const std::vector<std::string>& args, const std::string& cwd,
                             int wait_ms = 5000);

/// Serves second starts on a thread of its own: each connection of this user with a
/// well-formed message calls `on_args` (on that thread) and is acknowledged.
void serve_second_starts(int listen_fd,
                         std::function<void(std::vector<std::string> args, std::string cwd)> on_args);

using SecondInstanceFn = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

/// The single-instance plug-in. Its set-up claims the instance before any window exists; a
/// second start hands its arguments over and exits with status 0. `on_second` runs on the
/// main thread of the running instance.
Plugin single_instance_plugin(std::string identifier, std::vector<std::string> program_args,
                              SecondInstanceFn on_second);

/// The deep-link service of the application, reached as a managed state.
class DeepLinks {
 public:
  using Listener = std::function<void(const json& urls)>;
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  /// The URL text when `arg` parses as an absolute URL of a registered scheme (the scheme
  /// in lower case), else nullopt.
  std::optional<std::string> as_link(const std::string& arg) const;
  /// Given an argument list (program path first): when exactly one argument follows the
  /// path and it is a link, records it and announces it as "deep-link://new-url".
  void handle_args(const std::vector<std::string>& args);
  /// Adds a listener of "deep-link://new-url". A link announced before any listener existed
  /// (the program's own start-up argument) is delivered to the first listener, once.
  void listen(Listener l);
  std::optional<std::string> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> schemes_;
  std::vector<Listener> listeners_;
  std::optional<std::string> current_;
  std::optional<json> undelivered_;
};

/// What the desktop needs to start the application for a link.
struct DesktopEntry {
  std::string identifier;  // file name: <identifier>.desktop
  std::string name;
  std::string exec;        // absolute program path
};

/// Writes the entry into the user's applications folder with the schemes as
/// x-scheme-handler types, and makes it the default handler of each scheme in the user's
/// mimeapps.list. Files are rewritten only when they differ. Returns the error text.
std::optional<std::string> register_url_handler(const DesktopEntry& entry, const std::vector<std::string>& schemes);

/// The deep-link plug-in: manages `DeepLinks`, registers the schemes with the desktop and
/// handles the program's own start-up arguments during its set-up.
Plugin deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> program_args, DesktopEntry entry);

}  // namespace fw
