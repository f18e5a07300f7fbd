// The updater against a release host on 127.0.0.1 run by the test: signed manifests, real
// downloads into a temporary data folder, and the install over a stand-in program file.
#include "framework/updater.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using fw::json;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavro-updater-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// How the host answers one path.
struct Route {
  std::string body;
  bool send_length = true;
  std::size_t cut_after = std::string::npos;  // closes the connection after this many bytes
  int status = 200;
};

/// A one-connection-at-a-time HTTP/1.0 host on a free loopback port.
class ReleaseHost {
 public:
  ReleaseHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~ReleaseHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  int hits() const { return hits_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++hits_;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      Route r;
      {
        std::lock_guard lk(mu_);
        auto it = routes_.find(path);
        r = it == routes_.end() ? Route{"not here", true, std::string::npos, 404} : it->second;
      }
      std::string head = "HTTP/1.0 " + std::to_string(r.status) + " X\r\n";
      if (r.send_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      head += "Connection: close\r\n\r\n";
      std::string body = r.cut_after == std::string::npos ? r.body : r.body.substr(0, r.cut_after);
      std::string out = head + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::thread th_;
};

std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::ostringstream o;
  for (unsigned char c : d) o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return o.str();
}

std::string brotli(const std::string& raw) {
  std::size_t out_len = BrotliEncoderMaxCompressedSize(raw.size());
  std::string out(out_len, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &out_len, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(out_len);
  return out;
}

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string public_b64() const { return b64(pk, sizeof pk); }
  std::string sign(const std::string& msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return b64(sig, sizeof sig);
  }
};

/// A manifest for `archive`, signed with `keys`; `patch` changes fields after signing.
std::string manifest(const Keys& keys, const std::string& version, const std::string& url, const std::string& archive,
                     std::function<void(json&)> patch = {}) {
  std::string sha = sha256_hex(archive);
  json m = {{"version", version}, {"url", url}, {"size", archive.size()}, {"sha256", sha},
            {"signature", keys.sign(fw::release_statement(version, archive.size(), sha))}};
  if (patch) patch(m);
  return m.dump();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A stand-in program that does not compress, so that its download comes in many chunks.
std::string program_bytes(char seed, std::size_t n = 300 * 1024) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Updater : ::testing::Test {
  TempDir tmp;
  Keys keys;
  ReleaseHost host;
  fs::path install_dir = tmp.path / "opt";
  fs::path program = install_dir / "tavro-zive";
  std::string old_program = program_bytes('o');
  std::string new_program = program_bytes('n');
  std::string archive = brotli(new_program);
  fw::UpdaterSettings s;

  void SetUp() override {
    fs::create_directories(install_dir);
    std::ofstream(program, std::ios::binary) << old_program;
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    s.endpoint = host.url("/latest.json");
    s.public_key = keys.public_b64();
    s.current_version = "1.2.1";
    s.install_path = program.string();
    s.download_dir = (tmp.path / "data" / "updates").string();
  }

  void serve(const std::string& version, Route archive_route, std::function<void(json&)> patch = {}) {
    std::string real = archive_route.body;
    host.route("/latest.json", {manifest(keys, version, host.url("/release.br"), real, patch)});
    host.route("/release.br", std::move(archive_route));
  }

  /// The files the update left in the install and download folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& d : {install_dir, fs::path(s.download_dir)}) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(d, ec))
        if (e.path() != program) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST(UpdaterVersions, OrderOfReleases) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"1.2.1", "1.2.1", 0},        {"1.3.0", "1.2.1", 1},       {"1.2.0", "1.2.1", -1},
      {"1.10.0", "1.9.9", 1},       {"v2.0.0", "1.99.99", 1},    {"1.2.1-beta", "1.2.1", -1},
      {"1.2.1", "1.2.1-rc.1", 1},   {"1.2.1-a", "1.2.1-b", -1},  {"1.2.1+build7", "1.2.1", 0},
      {"1.2", "1.2.1", std::nullopt}, {"1.x.1", "1.2.1", std::nullopt}, {"", "1.2.1", std::nullopt},
      {"1.2.1-", "1.2.1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(Updater, ManifestSignatureCoversVersionSizeAndDigest) {
  std::string url = host.url("/release.br");
  EXPECT_NO_THROW(fw::parse_manifest(manifest(keys, "1.3.0", url, archive), s.public_key));
  Keys other;
  struct Case {
    const char* what;
    std::string text;
    std::string key;
  } cases[] = {
      {"signed by another key", manifest(other, "1.3.0", url, archive), s.public_key},
      {"version raised after signing", manifest(keys, "1.3.0", url, archive, [](json& m) { m["version"] = "9.0.0"; }),
       s.public_key},
      {"size changed after signing", manifest(keys, "1.3.0", url, archive, [](json& m) { m["size"] = 5; }), s.public_key},
      {"digest changed after signing",
       manifest(keys, "1.3.0", url, archive, [](json& m) { m["sha256"] = std::string(64, 'a'); }), s.public_key},
      {"signature cut", manifest(keys, "1.3.0", url, archive, [](json& m) { m["signature"] = "AAAA"; }), s.public_key},
      {"no signature", manifest(keys, "1.3.0", url, archive, [](json& m) { m.erase("signature"); }), s.public_key},
      {"no size", manifest(keys, "1.3.0", url, archive, [](json& m) { m.erase("size"); }), s.public_key},
      {"not a version", manifest(keys, "next", url, archive), s.public_key},
      {"not JSON", "<html>", s.public_key},
      {"key is not a key", manifest(keys, "1.3.0", url, archive), "c2hvcnQ="},
  };
  for (const Case& c : cases) EXPECT_THROW(fw::parse_manifest(c.text, c.key), fw::UpdateError) << c.what;
}

TEST_F(Updater, CheckOffersOnlyANewerSignedRelease) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"1.3.0", true}, {"1.2.2", true}, {"1.2.1", false}, {"1.2.0", false}, {"1.2.1-rc.1", false}};
  for (const Case& c : cases) {
    serve(c.version, {archive});
    auto r = fw::check_for_update(s);
    EXPECT_EQ(r.has_value(), c.offered) << c.version;
    if (r) {
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->size, archive.size());
      EXPECT_EQ(r->url, host.url("/release.br"));
    }
  }
  Keys other;
  host.route("/latest.json", {manifest(other, "1.3.0", host.url("/release.br"), archive)});
  EXPECT_THROW(fw::check_for_update(s), fw::UpdateError);
  host.route("/latest.json", {"gone", true, std::string::npos, 404});
  EXPECT_THROW(fw::check_for_update(s), fw::UpdateError);
}

TEST_F(Updater, WithoutAnEndpointNothingIsAsked) {
  s.endpoint.clear();
  serve("1.3.0", {archive});
  EXPECT_EQ(fw::check_for_update(s), std::nullopt);
  EXPECT_EQ(host.hits(), 0);
}

TEST_F(Updater, DownloadAndInstallReplacesTheProgram) {
  for (bool with_length : {true, false}) {
    std::ofstream(program, std::ios::binary | std::ios::trunc) << old_program;
    serve("1.3.0", {archive, with_length});
    auto r = fw::check_for_update(s);
    ASSERT_TRUE(r);
    std::optional<std::optional<uint64_t>> started;
    uint64_t received = 0;
    int chunks = 0;
    fw::DownloadProgress p;
    p.started = [&](std::optional<uint64_t> len) {
      EXPECT_FALSE(started.has_value()) << "one start event";
      EXPECT_EQ(received, 0u) << "the start comes before the chunks";
      started = len;
    };
    p.chunk = [&](uint64_t n) {
      received += n;
      ++chunks;
    };
    std::string path = fw::download_release(s, *r, p);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(s.download_dir));
    EXPECT_EQ(slurp(program), old_program) << "nothing is replaced by the download";
    fw::install_release(s, *r, path);

    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, with_length ? std::optional<uint64_t>(archive.size()) : std::nullopt);
    EXPECT_EQ(received, archive.size());
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(slurp(program), new_program);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << "the new program keeps the old one's mode";
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

TEST_F(Updater, AFaultyReleaseInstallsNothing) {
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x5a;
  std::string not_brotli = program_bytes('x', 4096);
  enum Step { Download, Install };
  struct Case {
    const char* what;
    std::string signed_archive;  // what the manifest was signed for
    Route served;
    Step fails_at;
  } cases[] = {
      {"archive differs from the signed one", archive, {tampered}, Download},
      {"host stops mid-download", archive, {archive, true, archive.size() / 3}, Download},
      {"host stops mid-download, no length", archive, {archive, false, archive.size() / 3}, Download},
      {"archive longer than the signed size", archive, {archive + "tail", false}, Download},
      {"archive shorter than the signed size", archive + "tail", {archive, false}, Download},
      {"host answers an error", archive, {archive, true, std::string::npos, 500}, Download},
      {"signed archive is not a program archive", not_brotli, {not_brotli}, Install},
  };
  for (const Case& c : cases) {
    host.route("/latest.json", {manifest(keys, "1.3.0", host.url("/release.br"), c.signed_archive)});
    host.route("/release.br", c.served);
    auto r = fw::check_for_update(s);
    ASSERT_TRUE(r) << c.what;
    std::optional<Step> failed;
    std::string path;
    try {
      path = fw::download_release(s, *r, {});
    } catch (const fw::UpdateError&) {
      failed = Download;
    }
    if (!failed) {
      try {
        fw::install_release(s, *r, path);
      } catch (const fw::UpdateError&) {
        failed = Install;
      }
    }
    EXPECT_EQ(failed, std::optional<Step>(c.fails_at)) << c.what;
    EXPECT_EQ(slurp(program), old_program) << c.what;
    auto left = leftovers();
    EXPECT_TRUE(left.empty()) << c.what << ": " << left.front();
  }
}

TEST_F(Updater, AnUnwritableInstallFolderLeavesTheProgram) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  serve("1.3.0", {archive});
  auto r = fw::check_for_update(s);
  ASSERT_TRUE(r);
  std::string path = fw::download_release(s, *r, {});
  fs::permissions(install_dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(fw::install_release(s, *r, path), fw::UpdateError);
  fs::permissions(install_dir, fs::perms::owner_all);
  EXPECT_EQ(slurp(program), old_program);
}

}  // namespace
