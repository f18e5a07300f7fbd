// Small fixtures the host's unit tests share.
#pragma once

#include "framework/dispatch.hpp"

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tavro::testing {

/// A fresh folder of its own under the system's temporary folder, removed with all it holds
/// when it goes (its owner's rights given back first, for a case that took them away).
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

/// An executor that keeps what is posted until the case runs it, in order.
struct QueueExecutor : fw::Executor {
  std::deque<std::function<void()>> q;
  void post(std::function<void()> fn) override { q.push_back(std::move(fn)); }
  void run_all() {
    while (!q.empty()) {
      auto f = std::move(q.front());
      q.pop_front();
      f();
    }
  }
};

}  // namespace tavro::testing
