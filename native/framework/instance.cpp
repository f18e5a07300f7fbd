/*
 * Keeps one running process per user by letting a file lock decide who is primary; a later start
 * sends its arguments and working folder as JSON over a Unix socket, waits for a short reply and
 * exits. The primary accepts these on a background thread, reads each on a thread of its own and
 * passes the result to the main thread. The deep-link half turns a start-up argument into a link,
 * holds it until a listener exists, and writes the desktop files that route links to this program.
 * The two halves share no state.
 */
#include "instance.hpp"

#include "io.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

namespace fw {

namespace {

namespace stdfs = std::filesystem;

// A second start's whole message; an argument list never comes near it.
constexpr std::size_t kMaxMessage = 1 << 20;
// Both ends compare this whole text, so a program with a different value could not hand over to an
// instance already running with this one.
constexpr const char* kAck = "ok\n";
// A second start hands its whole message over at once; one that takes longer is dropped.
constexpr std::chrono::milliseconds kHandOverLimit{2000};
// Hand-overs read at the same time; more are refused (only this user can connect).
constexpr int kMaxHandOvers = 16;

bool private_dir_of_user(const std::string& path) {
  // lstat does not follow a symbolic link, so a link fails the folder test even when its target
  // would pass. Mode 0700 passes; 0750 fails, because any group or other bit counts.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool unix_address(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, since the copy below takes size + 1 bytes
  // to include the closing NUL.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an ordinary error return; without it SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads until the peer closes its side; nullopt past the cap or the deadline, which holds
// for the whole message however slowly its bytes come.
std::optional<std::string> read_to_end(int fd, std::size_t cap, Clock::time_point deadline) {
  std::string in;
  char buf[4096];
  for (;;) {
    // Worked out anew each round, so interruptions and small pieces do not extend the deadline.
    // The test below also keeps a negative number from poll, which would take it as waiting
    // without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    // Readiness from poll is only a hint; a blocking read could hang past the deadline, while this
    // one reports EAGAIN and goes back to poll.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    // The message has no length field: its end is the peer shutting down its sending side. A peer
    // that sends nothing yields an empty string, not nullopt.
    if (n == 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > cap) return std::nullopt;
  }
}

std::string home_based(const char* xdg, const char* fallback) {
  const char* v = std::getenv(xdg);
  // A relative value counts as unset. With HOME=/home/u and the fallback ".config" the result is
  // /home/u/.config; without an absolute HOME it is empty, which the caller must check.
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return std::string(home) + "/" + fallback;
}

// Exec values of desktop entries: a path with reserved characters goes in double quotes,
// with ", `, $ and \ escaped; the key file's own escaping doubles the backslashes again.
std::string exec_value(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+", c))) plain = false;
  if (plain) return path;
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  // Second pass, for the key file: a$b is "a\$b" after the first pass, quotes included, and
  // "a\\$b" after this one. Swapping the passes would leave the backslashes added for the quoting
  // undoubled.
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Returns nullopt both when the text was already there and when it was written; only a failed
// write gives text. GLib writes a temporary file and renames it, so a reader meets the old or the
// new content, not half of it.
std::optional<std::string> write_if_changed(const std::string& path, const std::string& text) {
  if (auto old = read_file(path); old && *old == text) return std::nullopt;
  GError* err = nullptr;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &err)) {
    std::string msg = err ? err->message : "write failed";
    if (err) g_error_free(err);
    return msg;
  }
  return std::nullopt;
}

}  // namespace

RuntimeDir instance_dir(const std::string& identifier) {
  std::string base;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/' && private_dir_of_user(rt)) base = std::string(rt) + "/" + identifier;
  else base = "/tmp/" + identifier + "-" + std::to_string(::geteuid());
  // EEXIST is the normal case after the first start; the check below then decides whether the
  // existing folder will do.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {std::nullopt, base + ": " + std::strerror(errno)};
  // Whoever can write here could pose as the running instance: only a folder of this user
  // that nobody else can enter will do.
  if (!private_dir_of_user(base)) return {std::nullopt, base + " is not a private folder of this user"};
  return {base, {}};
}

InstanceClaim claim_instance(const std::string& dir, const std::vector<std::string>& args, const std::string& cwd,
                             int wait_ms) {
  const std::string lock_path = dir + "/instance.lock";
  const std::string sock_path = dir + "/instance.sock";
  sockaddr_un addr{};
  if (!unix_address(sock_path, addr)) return {InstanceClaim::Failed, -1, -1, sock_path + ": path too long"};
  const std::string message =
      json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);

  // Each round tries the lock first and the socket second. The kernel drops the lock when its
  // holder dies, whereas the socket file stays behind, so only the lock tells whether an instance
  // is alive.
  for (;;) {
    // The lock belongs to the open file, not to the process: without O_CLOEXEC, a program started
    // from here would inherit it and could keep it held after this process ends.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return {InstanceClaim::Failed, -1, -1, lock_path + ": " + std::strerror(errno)};
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock is ours: a socket left by an instance that died is stale.
      ::unlink(sock_path.c_str());
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The mode is set before listen, so no connection can be made while the socket file still
      // has its default permissions.
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(sock_path.c_str(), 0600) != 0 ||
          ::listen(s, 16) != 0) {
        // The text is built before the descriptors are closed, because close may overwrite errno.
        std::string err = sock_path + ": " + std::strerror(errno);
        if (s >= 0) ::close(s);
        ::close(lock_fd);
        return {InstanceClaim::Failed, -1, -1, err};
      }
      return {InstanceClaim::Primary, s, lock_fd, {}};
    }
    int lock_err = errno;
    ::close(lock_fd);
    // EWOULDBLOCK means another process holds the lock; any other error would not go away by
    // waiting.
    if (lock_err != EWOULDBLOCK) return {InstanceClaim::Failed, -1, -1, lock_path + ": " + std::strerror(lock_err)};

    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Closing only the sending side marks the end of the message for the reader and leaves this
      // side open for the acknowledgement.
      bool sent = send_all(c, message) && ::shutdown(c, SHUT_WR) == 0;
      // The reply gets a full wait_ms of its own, so with 5000 a start may wait about five seconds
      // for the socket and five more here.
      auto ack = sent ? read_to_end(c, 64, Clock::now() + std::chrono::milliseconds(wait_ms)) : std::nullopt;
      ::close(c);
      if (ack && *ack == kAck) return {InstanceClaim::HandedOver, -1, -1, {}};
      // No further round once connected: the holder may already have acted on the arguments, and
      // sending them again could deliver them twice.
      return {InstanceClaim::Failed, -1, -1, "the running instance did not acknowledge the hand-over"};
    }
    if (c >= 0) ::close(c);
    // The holder may still be setting up its socket.
    if (std::chrono::steady_clock::now() >= deadline)
      return {InstanceClaim::Failed, -1, -1, "another instance holds " + lock_path + " but does not answer"};
    // The next round tries the lock again as well, so this start becomes the primary if the holder
    // has ended meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// One second start's hand-over, on a thread of its own.
void serve_one(int c, const std::function<void(std::vector<std::string>, std::string)>& on_args) {
  auto text = read_to_end(c, kMaxMessage, Clock::now() + kHandOverLimit);
  // With exceptions off, bad JSON gives a discarded value, and a timeout gives null; neither is an
  // object, so both fail the test below.
  json msg = text ? json::parse(*text, nullptr, false) : json();
  std::vector<std::string> args;
  bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
            msg["cwd"].is_string();
  if (ok)
    for (const auto& a : msg["args"]) {
      // One argument that is not a string rejects the whole message; a shortened list is never
      // passed on.
      if (!a.is_string()) ok = false;
      else args.push_back(a.get<std::string>());
    }
  if (ok) {
    on_args(std::move(args), msg["cwd"].get<std::string>());
    // Sent after on_args has returned. A rejected message gets no reply, only a closed connection,
    // which the sender reads as a failed hand-over.
    send_all(c, kAck);
  }
  ::close(c);
}

}  // namespace

void serve_second_starts(int listen_fd, std::function<void(std::vector<std::string>, std::string)> on_args) {
  std::thread([listen_fd, on_args = std::move(on_args)]() {
    pthread_setname_np(pthread_self(), "single-instance");
    // Shared ownership, because the detached hand-over threads may outlive this loop and still
    // count themselves out.
    auto busy = std::make_shared<std::atomic<int>>(0);
    for (;;) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel records these credentials when the client connects, so they do not depend on
      // anything the client sends.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        stderr_line("[single-instance] refused a hand-over from another user");
        ::close(c);
        continue;
      }
      // Each hand-over is read on its own, so that a client that trickles its bytes (or
      // sends none) cannot hold up the next start; each ends at its own deadline.
      if (busy->load() >= kMaxHandOvers) {
        ::close(c);
        continue;
      }
      // Counted before the thread starts, and raised only by this loop, so the check above cannot
      // let a seventeenth in.
      busy->fetch_add(1);
      try {
        std::thread([c, on_args, busy]() {
          serve_one(c, on_args);
          busy->fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        // The thread was never created, so serve_one will neither close the connection nor lower
        // the count; both happen here.
        busy->fetch_sub(1);
        ::close(c);
      }
    }
  }).detach();
}

Plugin single_instance_plugin(std::string identifier, std::vector<std::string> program_args, SecondInstanceFn on_second) {
  Plugin p;
  p.name = "single-instance";
  p.init = [identifier, program_args, on_second](App& app) {
    RuntimeDir dir = instance_dir(identifier);
    if (!dir.path) {
      stderr_line("[single-instance] " + dir.error + "; running without the single-instance check");
      return;
    }
    char cwd[PATH_MAX] = {0};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    InstanceClaim claim = claim_instance(*dir.path, program_args, cwd);
    switch (claim.kind) {
      case InstanceClaim::HandedOver:
        // _Exit skips destructors and exit handlers and does not flush stdio here, so pending
        // output is written first.
        std::fflush(stdout);
        std::_Exit(0);
      case InstanceClaim::Failed:
        stderr_line("[single-instance] " + claim.error);
        std::_Exit(1);
      case InstanceClaim::Primary:
        // Neither descriptor is closed on this path, which keeps the lock held. The thread keeps a
        // reference to app, so app must outlive it. The inner cwd is the second start's folder,
        // not the buffer above.
        serve_second_starts(claim.listen_fd, [&app, on_second](std::vector<std::string> args, std::string cwd) {
          app.run_on_main([&app, on_second, args = std::move(args), cwd = std::move(cwd)]() {
            if (on_second) on_second(app, args, cwd);
          });
        });
        break;
    }
  };
  return p;
}

std::optional<std::string> DeepLinks::as_link(const std::string& arg) const {
  std::size_t colon = arg.find(':');
  // Needing a letter first rules out ordinary arguments that contain a colon, such as /a:b or
  // --x=a:b.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(arg[0]))) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  // A URL as the system hands it over is already encoded: blanks or control characters
  // mean it is something else.
  for (unsigned char c : arg)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  bool known = false;
  for (const auto& s : schemes_) known = known || s == scheme;
  if (!known) return std::nullopt;
  return scheme + arg.substr(colon);
}

void DeepLinks::handle_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto link = as_link(args[1]);
  if (!link) return;
  json payload = json::array({*link});
  std::vector<Listener> ls;
  {
    std::lock_guard lk(mu_);
    current_ = *link;
    if (listeners_.empty()) {
      // Holds one link only: a later one that arrives before any listener replaces it.
      undelivered_ = payload;
      return;
    }
    ls = listeners_;
  }
  // Called on a copy and without the lock, since a listener that calls current() or listen() would
  // otherwise lock the same mutex twice.
  for (auto& l : ls) l(payload);
}

void DeepLinks::listen(Listener l) {
  std::optional<json> pending;
  {
    std::lock_guard lk(mu_);
    listeners_.push_back(l);
    // Adding the listener and taking the waiting link under one lock means a link arriving at the
    // same moment is delivered once: either here or by handle_args.
    pending.swap(undelivered_);
  }
  if (pending) l(*pending);
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::optional<std::string> register_url_handler(const DesktopEntry& entry, const std::vector<std::string>& schemes) {
  const std::string data = home_based("XDG_DATA_HOME", ".local/share");
  const std::string config = home_based("XDG_CONFIG_HOME", ".config");
  if (data.empty() || config.empty()) return std::string("no home folder");
  std::error_code ec;
  stdfs::create_directories(data + "/applications", ec);
  if (ec) return data + "/applications: " + ec.message();
  stdfs::create_directories(config, ec);
  if (ec) return config + ": " + ec.message();

  const std::string file = entry.identifier + ".desktop";
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // The launcher replaces %u with the link, which then arrives as the single argument handle_args
  // looks for.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + entry.name + "\nExec=" + exec_value(entry.exec) +
                           " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
  if (auto err = write_if_changed(data + "/applications/" + file, text)) return err;

  // The default handler of each scheme, as `xdg-mime default` would set it; other entries
  // of the user's list stay as they are.
  const std::string list = config + "/mimeapps.list";
  GKeyFile* kf = g_key_file_new();
  // A missing list is no error: the key file stays empty and the loop fills it. Comments are kept
  // because the whole file is written back.
  g_key_file_load_from_file(kf, list.c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
  bool changed = false;
  for (const auto& s : schemes) {
    const std::string key = "x-scheme-handler/" + s;
    gchar* v = g_key_file_get_string(kf, "Default Applications", key.c_str(), nullptr);
    if (!v || file != v) {
      g_key_file_set_string(kf, "Default Applications", key.c_str(), file.c_str());
      changed = true;
    }
    g_free(v);
  }
  std::optional<std::string> result;
  if (changed) {
    GError* err = nullptr;
    if (!g_key_file_save_to_file(kf, list.c_str(), &err)) {
      result = err ? err->message : "write failed";
      if (err) g_error_free(err);
    }
  }
  g_key_file_free(kf);
  return result;
}

Plugin deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> program_args, DesktopEntry entry) {
  Plugin p;
  p.name = "deep-link";
  p.init = [schemes, program_args, entry](App& app) {
    auto links = std::make_shared<DeepLinks>(schemes);
    app.manage<DeepLinks>(links);
    // An empty exec skips the registration, and a failed one is only logged; links given at
    // start-up are handled either way.
    if (!entry.exec.empty())
      if (auto err = register_url_handler(entry, schemes))
        stderr_line("[deep-link] the link handler could not be registered: " + *err);
    links->handle_args(program_args);
  };
  return p;
}

}  // namespace fw
