#include "session.hpp"

#include "framework/io.hpp"
#include "app/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tavro::account {

namespace stdfs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

}  // namespace

PathResult session_path(const DataDir& data_dir) { return data_file_path(data_dir, "session.json"); }

PathResult data_file_path(const DataDir& data_dir, const std::string& name) {
  std::optional<std::string> dir = data_dir ? data_dir() : app_data_dir();
  if (!dir) return {std::nullopt, kNoDataDir};
  std::error_code ec;
  stdfs::create_directories(*dir, ec);
  if (ec) return {std::nullopt, ec.message()};
  return {(stdfs::path(*dir) / name).string(), {}};
}

std::optional<std::string> save_session(const DataDir& data_dir, const std::string& email) {
  PathResult p = session_path(data_dir);
  if (!p.path) return p.error;
  // Compact, UTF-8, non-ASCII written as it is; invalid UTF-8 replaced rather than thrown.
  const std::string text =
      fw::json{{"email", email}}.dump(-1, ' ', false, fw::json::error_handler_t::replace);

  return write_private_file(*p.path, text);
}

std::optional<std::string> write_private_file(const std::string& path, const std::string& text) {
  // What these files hold is personal: readable by their owner only from the moment they
  // exist, and a reader sees the old content or the new one, never a part-written file.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  ::fchmod(fd, 0600);
  bool ok = fw::write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return sys_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return sys_error(err);
  }
  return std::nullopt;
}

fw::json account_status(const DataDir& data_dir) {
  PathResult p = session_path(data_dir);
  if (!p.path) return nullptr;
  std::error_code ec;
  if (!stdfs::is_regular_file(*p.path, ec)) return nullptr;
  std::ifstream in(*p.path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  fw::json v = fw::json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  auto it = v.find("email");
  if (it == v.end() || !it->is_string()) return nullptr;
  return fw::json{{"email", it->get<std::string>()}};
}

std::optional<std::string> account_sign_out(const DataDir& data_dir) {
  PathResult p = session_path(data_dir);
  if (!p.path) return p.error;
  struct stat st {};
  if (::lstat(p.path->c_str(), &st) != 0) return std::nullopt;  // nothing stored
  // unlink, not a recursive remove: whatever stands at the path is only ever a file of ours.
  if (::unlink(p.path->c_str()) != 0) return sys_error(errno);
  return std::nullopt;
}

void register_account_commands(fw::Dispatcher& d, DataDir data_dir) {
  d.add({"account_status", fw::Kind::Sync, {}, [data_dir](fw::Invocation&) -> fw::json {
           return account_status(data_dir);
         }});
  d.add({"account_sign_out", fw::Kind::Sync, {}, [data_dir](fw::Invocation&) -> fw::json {
           if (auto err = account_sign_out(data_dir)) throw fw::CommandError(*err);
           return nullptr;
         }});
}

}  // namespace tavro::account
