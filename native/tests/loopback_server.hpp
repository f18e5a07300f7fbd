// A small HTTP server on 127.0.0.1 (a free port) for tests of the host's HTTP clients: it
// records every request whole and answers each from a queue of scripted replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_http {

// Runs a scripted HTTP server on one background thread that takes connections one at a time. Each
// connection carries one request: it is read up to its declared length, split into a Recorded,
// stored, and answered with the oldest queued Reply. Tests queue replies before the client sends,
// then inspect what was recorded, waiting for it if need be. One mutex guards the recorded
// requests and the reply queue, which the test and server threads share.
struct Recorded {
  std::string request_line;          // "POST /path?query HTTP/1.1"
  std::vector<std::string> headers;  // "Name: value", as sent
  std::string body;
  std::string header(const std::string& name) const {
    // The size check keeps the index at name.size() in range, and the colon there stops "Content"
    // from matching "Content-Length: 5". Case is ignored and the first match wins.
    for (const auto& h : headers)
      if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 && h[name.size()] == ':') {
        std::string v = h.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    // A missing header and one with an empty value both come back as an empty string.
    return {};
  }
};

struct Reply {
  // Answer builds a response from status, headers and body; Close ends the connection without
  // sending a byte; Silent leaves the client waiting on an open one.
  enum Kind { Answer, Raw, Close, Silent } kind = Answer;
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra header lines
  std::string raw;                   // Raw: sent as it is
  static Reply json(int status, std::string body) { return {Answer, status, std::move(body), {"Content-Type: application/json"}, {}}; }
  static Reply html(int status, std::string body) { return {Answer, status, std::move(body), {"Content-Type: text/html"}, {}}; }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the choice back in network byte
    // order.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, once the socket listens and every member is constructed, because serve() uses
    // them at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // Set before the shutdown that wakes accept4, so that serve() takes the failed accept as its
    // signal to return.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Queues the reply to the next request; without one a request gets 500.
  void reply(Reply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  /// Waits until n requests have arrived (generous limit).
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // n counts every request since construction, so ones already recorded satisfy the wait at
    // once; false means the limit ran out.
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      handle(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        // Searches everything received so far, so a blank line split between two reads is still
        // found.
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          Recorded probe = parse_head(in.substr(0, head_end));
          std::string cl = probe.header("Content-Length");
          // Total bytes to expect: with the head ending at 100 and Content-Length 5, 100 + 4 + 5 =
          // 109. Without the header the request ends at the blank line.
          want = head_end + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
      }
      if (head_end != std::string::npos && in.size() >= want) break;
    }
    // If the client stopped before the blank line, whatever arrived is parsed as the head and the
    // body stays empty.
    Recorded r = parse_head(in.substr(0, head_end == std::string::npos ? in.size() : head_end));
    if (head_end != std::string::npos) r.body = in.substr(head_end + 4);
    Reply rep;
    {
      std::lock_guard lk(mu_);
      // Recorded before the answer goes out, so a client that has its reply can count on finding
      // its request in requests().
      seen_.push_back(r);
      if (!replies_.empty()) {
        rep = replies_.front();
        replies_.pop_front();
      } else {
        rep = Reply::html(500, "no reply scripted");
      }
    }
    cv_.notify_all();
    std::string out;
    switch (rep.kind) {
      case Reply::Silent:
        // Needs no lock: only the server thread appends, and the destructor closes these after
        // joining it.
        held_.push_back(c);  // keeps the connection open without a word
        return;
      case Reply::Close:
        break;
      case Reply::Raw:
        out = rep.raw;
        break;
      case Reply::Answer:
        out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
        for (const auto& h : rep.headers) out += h + "\r\n";
        out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n" + rep.body;
        break;
    }
    if (!out.empty()) ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  static Recorded parse_head(const std::string& head) {
    Recorded r;
    std::size_t pos = 0;
    bool first = true;
    // The head comes without its closing blank line, so the last line has no CRLF and ends the
    // loop. "GET / HTTP/1.1\r\nHost: x" breaks at 14, and the header is read from 16.
    while (pos <= head.size()) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      if (first) r.request_line = line;
      else if (!line.empty()) r.headers.push_back(line);
      first = false;
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    return r;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::vector<Recorded> seen_;
  std::vector<int> held_;
};

/// A port on 127.0.0.1 with nothing listening: bound, then closed.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testing_http
