// The updater against a release host on 127.0.0.1 run by the test: signed manifests, real
// downloads into a temporary data folder, and the install over a stand-in program file.
#include "framework/updater.hpp"
#include "support.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

using tavro::testing::TempDir;

/// How the host answers one path.
struct Route {
  // The Content-Length is counted from this whole text, even when cut_after sends only part of it.
  std::string body;
  // When false, the answer carries no Content-Length and the client learns the end only from the
  // connection closing.
  bool send_length = true;
  std::size_t cut_after = std::string::npos;  // closes the connection after this many bytes
  int status = 200;
  std::string location;  // a Location header, for redirects
};

/// A one-connection-at-a-time HTTP/1.0 host on a free loopback port.
class ReleaseHost {
 public:
  // The socket is bound and listening before the thread starts, so a request made right after
  // construction waits in the backlog instead of being refused.
  ReleaseHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads back the port the kernel chose; url() builds its addresses from it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  // The thread normally sits blocked in accept4, where it cannot see stop_. Shutting the listening
  // socket down makes that call fail, serve() returns, and only then can join() finish.
  ~ReleaseHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces an earlier answer for the same path. It may be called while the host is running,
  // since serve() looks routes up under the same lock.
  void route(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  int hits() const { return hits_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the thread; this is the way out when the destructor shuts the socket
      // down.
      if (c < 0) return;
      // Counted on accept, before the request is read, so a connection counts whatever it asks
      // for.
      ++hits_;
      std::string req;
      char buf[4096];
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Skips the four characters of "GET " and takes what stands before the next space. In "GET
      // /latest.json HTTP/1.1" that space is at 16, so 12 characters from position 4 give
      // "/latest.json".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      Route r;
      {
        // The route is copied under the lock, so a test can replace it while this answer is still
        // being sent.
        std::lock_guard lk(mu_);
        auto it = routes_.find(path);
        r = it == routes_.end() ? Route{"not here", true, std::string::npos, 404} : it->second;
      }
      std::string head = "HTTP/1.0 " + std::to_string(r.status) + " X\r\n";
      if (r.send_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
      head += "Connection: close\r\n\r\n";
      // Only the body is cut, never the head. With send_length on, the client is promised the full
      // size and sees the connection close early.
      std::string body = r.cut_after == std::string::npos ? r.body : r.body.substr(0, r.cut_after);
      // The client may hang up early, for instance when it refuses an archive. MSG_NOSIGNAL turns
      // the resulting SIGPIPE, which would end the test program, into a plain send error.
      std::string out = head + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_;
  int port_;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::mutex mu_;
  // Guarded by mu_, as tests write it while the serving thread reads it.
  std::map<std::string, Route> routes_;
  std::thread th_;
};

// The length libsodium gives includes the closing zero byte, so the string is trimmed to the text
// afterwards. Three bytes need 5 places and end up as 4 characters.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// out_len goes in as the room available and comes back as the bytes written, to which the buffer
// is then shrunk.
std::string brotli(const std::string& raw) {
  std::size_t out_len = BrotliEncoderMaxCompressedSize(raw.size());
  std::string out(out_len, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &out_len, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(out_len);
  return out;
}

// A release key made by the minisign tool itself, which also signs the archives: what the
// updater reads is exactly what a release is made with.
struct Keys {
  // Holds the key pair as well as the archive and signature of the latest signing; it goes away
  // with the Keys object.
  TempDir dir;
  Keys() {
    // libsodium must be set up before its other calls. A repeated call returns 1, not a failure,
    // so tests can make several Keys.
    if (sodium_init() < 0) std::abort();
    // With -W the secret key has no password, so neither this command nor the later signing stops
    // to ask for one.
    run("minisign -G -W -p " + (dir.path / "k.pub").string() + " -s " + (dir.path / "k.sec").string() + " >/dev/null");
  }
  // A non-zero status throws, which also covers a machine without minisign, where the shell itself
  // answers with an error status.
  static void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  /// The setting: the Base64 text of the public key file.
  std::string public_setting() const { return b64(slurp(dir.path / "k.pub")); }
  /// The signature file of `bytes`, prehashed (the tool's default) or over the whole file.
  std::string signature_file(const std::string& bytes, bool whole = false,
                             const std::string& comment = "tavro-zive release") const {
    // The same two names are used for each signing and overwritten, so the signature is handed
    // back as text and not as a path.
    const fs::path file = dir.path / "archive", sig = dir.path / "archive.minisig";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before minisign reads them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // -l asks for the older form that signs the file itself instead of its hash. The comment
    // stands in single quotes in a shell command, so it must not contain one.
    run("minisign -S " + std::string(whole ? "-l " : "") + "-s " + (dir.path / "k.sec").string() + " -m " +
        file.string() + " -x " + sig.string() + " -t '" + comment + "' >/dev/null");
    return slurp(sig);
  }
};

/// A manifest for `archive`, signed with `keys`; `patch` changes fields after signing.
std::string manifest(const Keys& keys, const std::string& version, const std::string& url, const std::string& archive,
                     std::function<void(json&)> patch = {}, bool whole = false) {
  // size and signature both describe the compressed archive as downloaded, not the program inside
  // it.
  json m = {{"version", version}, {"url", url}, {"size", archive.size()},
            {"signature", b64(keys.signature_file(archive, whole))}};
  // Runs after the signature has been made, so a field changed here no longer has to agree with
  // it.
  if (patch) patch(m);
  return m.dump();
}

// A stand-in program that does not compress, so that its download comes in many chunks.
std::string program_bytes(char seed, std::size_t n = 300 * 1024) {
  // mt19937 gives the same sequence for the same seed on every platform, so a seed letter always
  // stands for the same program and different letters give different ones.
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Each test gets its own key, host and folders. The member order matters: program is built from
// install_dir and archive from new_program, and on the way out the host stops before the keys and
// folders are removed.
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
    // Only the install folder is made here. The download folder is just named in the settings, and
    // the fixture does not create it.
    fs::create_directories(install_dir);
    std::ofstream(program, std::ios::binary) << old_program;
    // Mode 0750, unlike what a newly created file usually gets, so the install test can tell
    // whether the mode was carried over.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    s.endpoint = host.url("/latest.json");
    s.public_key = keys.public_setting();
    // The version the releases in these tests are measured against: 1.2.2 is newer, 1.2.1-rc.1 is
    // older.
    s.current_version = "1.2.1";
    s.install_path = program.string();
    s.download_dir = (tmp.path / "data" / "updates").string();
  }

  void serve(const std::string& version, Route archive_route, std::function<void(json&)> patch = {}) {
    // Copied before the route is moved away below. The manifest is signed for the full body, so a
    // test that wants the two to differ sets its routes by hand.
    std::string real = archive_route.body;
    host.route("/latest.json", {manifest(keys, version, host.url("/release.br"), real, patch)});
    host.route("/release.br", std::move(archive_route));
  }

  /// The files the update left in the install and download folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& d : {install_dir, fs::path(s.download_dir)}) {
      // With an error code, a folder that does not exist yet counts as empty instead of throwing.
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
    // No value means that one of the two is not a version. Otherwise the result must be exactly
    // -1, 0 or 1, and parts compare as numbers: 1.10.0 comes after 1.9.9.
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

TEST_F(Updater, ManifestsThatAreRefusedBeforeAnyDownload) {
  std::string url = host.url("/release.br");
  // The unchanged manifest must pass first; otherwise the refusals below could come from something
  // other than the one thing each case spoils.
  EXPECT_NO_THROW(fw::parse_manifest(manifest(keys, "1.3.0", url, archive), s.public_key));
  // The 152-character Base64 text of the tool's key file.
  EXPECT_EQ(s.public_key.size(), 152u);
  Keys other;
  // Has the length of an Ed25519 public key, but not the minisign key file around it that the
  // setting must hold.
  unsigned char raw[crypto_sign_PUBLICKEYBYTES] = {1};
  struct Case {
    const char* what;
    std::string text;
    std::string key;
  } cases[] = {
      {"signed by another key", manifest(other, "1.3.0", url, archive), s.public_key},
      {"signature cut", manifest(keys, "1.3.0", url, archive, [](json& m) { m["signature"] = "AAAA"; }), s.public_key},
      {"signature not Base64 of a signature file",
       manifest(keys, "1.3.0", url, archive, [](json& m) { m["signature"] = b64("untrusted comment: x\nAAAA\n"); }),
       s.public_key},
      {"no signature", manifest(keys, "1.3.0", url, archive, [](json& m) { m.erase("signature"); }), s.public_key},
      {"no size", manifest(keys, "1.3.0", url, archive, [](json& m) { m.erase("size"); }), s.public_key},
      {"not a version", manifest(keys, "next", url, archive), s.public_key},
      {"not JSON", "<html>", s.public_key},
      {"archive on plain http off the machine", manifest(keys, "1.3.0", "http://releases.example/r.br", archive),
       s.public_key},
      {"archive on another scheme", manifest(keys, "1.3.0", "file:///etc/passwd", archive), s.public_key},
      {"key is a bare Ed25519 key", manifest(keys, "1.3.0", url, archive), b64(std::string(raw, raw + sizeof raw))},
      {"key is the key line alone", manifest(keys, "1.3.0", url, archive),
       b64(slurp(keys.dir.path / "k.pub").substr(slurp(keys.dir.path / "k.pub").find('\n') + 1))},
  };
  // The texts go straight to the parser, so the host plays no part. An exception of another type
  // fails the case too.
  for (const Case& c : cases) EXPECT_THROW(fw::parse_manifest(c.text, c.key), fw::UpdateError) << c.what;
}

TEST_F(Updater, OnlyTheSignedArchiveWithItsTrustedCommentIsAccepted) {
  std::string tampered = archive;
  // XOR with a non-zero value is certain to change the byte. The size stays the same, so a size
  // check cannot be what refuses this archive.
  tampered[tampered.size() / 2] ^= 0x5a;
  // The trusted comment is changed after signing; the rest of the file stays.
  auto retold = [&](json& m) {
    std::string file = keys.signature_file(archive);
    // The leading newline matters: "trusted comment: " on its own would first be found inside
    // "untrusted comment: " on the first line. The insert turns the comment into "9.9.9 tavro-zive
    // release".
    std::size_t at = file.find("\ntrusted comment: ") + std::strlen("\ntrusted comment: ");
    file.insert(at, "9.9.9 ");
    m["signature"] = b64(file);
  };
  struct Case {
    const char* what;
    std::string manifest;
    std::string served;
    bool accepted;
  } cases[] = {
      {"prehashed signature", manifest(keys, "1.3.0", host.url("/release.br"), archive), archive, true},
      {"signature over the whole file", manifest(keys, "1.3.0", host.url("/release.br"), archive, {}, true), archive,
       true},
      {"archive changed", manifest(keys, "1.3.0", host.url("/release.br"), archive), tampered, false},
      {"archive changed, whole-file signature", manifest(keys, "1.3.0", host.url("/release.br"), archive, {}, true),
       tampered, false},
      {"trusted comment changed", manifest(keys, "1.3.0", host.url("/release.br"), archive, retold), archive, false},
  };
  for (const Case& c : cases) {
    host.route("/latest.json", {c.manifest});
    host.route("/release.br", {c.served});
    // The check succeeds even in the cases to be refused, because the archive has not been fetched
    // yet; the mismatch comes out in download_release.
    auto r = fw::check_for_update(s);
    ASSERT_TRUE(r) << c.what;
    std::string path;
    try {
      path = fw::download_release(s, *r, {});
    } catch (const fw::UpdateError& e) {
      EXPECT_FALSE(c.accepted) << c.what << ": " << e.what();
      // The wording is checked so that a refusal for another reason, such as size or network, does
      // not pass for a signature failure.
      EXPECT_NE(std::string(e.what()).find("not the release key's"), std::string::npos) << e.what();
      continue;
    }
    EXPECT_TRUE(c.accepted) << c.what;
    ::unlink(path.c_str());
  }
  // Accepted downloads were unlinked in the loop, so whatever is found here was left by a refused
  // one.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Updater, RedirectsStayOnHttps) {
  // The redirect target holds the correct, signed archive. If the redirect were followed, the
  // download would succeed, so the refusal can only come from the redirect itself.
  host.route("/moved.br", {archive});
  // The release host sends the download on to plain http.
  host.route("/latest.json", {manifest(keys, "1.3.0", host.url("/release.br"), archive)});
  host.route("/release.br", {"", true, std::string::npos, 302, host.url("/moved.br")});
  auto r = fw::check_for_update(s);
  ASSERT_TRUE(r);
  EXPECT_THROW(fw::download_release(s, *r, {}), fw::UpdateError);
  EXPECT_TRUE(leftovers().empty());
  // A manifest address on plain http off the machine is not asked at all.
  s.endpoint = "http://releases.example/latest.json";
  EXPECT_THROW(fw::check_for_update(s), fw::UpdateError);
}

TEST_F(Updater, CheckOffersOnlyANewerSignedRelease) {
  struct Case {
    const char* version;
    // Offered only when above the installed 1.2.1; an equal version, an older one and a prerelease
    // of the same number are not.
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
  // 1.3.0 would be offered if the signature were right. A bad manifest and an error status must
  // throw, so that they are not mistaken for "no update", which is an empty result.
  Keys other;
  host.route("/latest.json", {manifest(other, "1.3.0", host.url("/release.br"), archive)});
  EXPECT_THROW(fw::check_for_update(s), fw::UpdateError);
  host.route("/latest.json", {"gone", true, std::string::npos, 404});
  EXPECT_THROW(fw::check_for_update(s), fw::UpdateError);
}

TEST_F(Updater, WithoutAnEndpointNothingIsAsked) {
  s.endpoint.clear();
  // A newer release is ready on the host, so the empty answer comes from the missing endpoint and
  // not from a lack of updates.
  serve("1.3.0", {archive});
  EXPECT_EQ(fw::check_for_update(s), std::nullopt);
  EXPECT_EQ(host.hits(), 0);
}

TEST_F(Updater, DownloadAndInstallReplacesTheProgram) {
  for (bool with_length : {true, false}) {
    // The first round has installed the new program. Writing the old one back into the existing
    // file leaves its mode alone, so the mode check works in both rounds.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << old_program;
    serve("1.3.0", {archive, with_length});
    auto r = fw::check_for_update(s);
    ASSERT_TRUE(r);
    // The outer optional tells whether the start was reported, the inner one whether a length was
    // known. Without a Content-Length it ends up holding an empty optional, not being empty
    // itself.
    std::optional<std::optional<uint64_t>> started;
    uint64_t received = 0;
    int chunks = 0;
    fw::DownloadProgress p;
    p.started = [&](std::optional<uint64_t> len) {
      EXPECT_FALSE(started.has_value()) << "one start event";
      EXPECT_EQ(received, 0u) << "the start comes before the chunks";
      started = len;
    };
    // n is the size of this chunk, not a running total; the sum must come to the archive's size.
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
    // The archive is about 300 KiB that brotli cannot shrink, so a download reported in one piece
    // would mean there is no real progress.
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(slurp(program), new_program);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << "the new program keeps the old one's mode";
    // The streamed part is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

TEST_F(Updater, AFaultyReleaseInstallsNothing) {
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x5a;
  // Random bytes that are signed correctly: the download accepts them, and only the unpacking
  // during the install can fail.
  std::string not_brotli = program_bytes('x', 4096);
  enum Step { Download, Install };
  struct Case {
    const char* what;
    std::string signed_archive;  // what the manifest was signed for
    // For the two wrong sizes no length is sent, so the received bytes themselves must give it
    // away: N+4 bytes served for N signed, or N served for N+4 signed.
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
    // Stays empty when both steps succeed, which matches no expected step and so fails the case.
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
    // Covers both steps: a failed download must remove its partial file, and a failed install the
    // archive it was given.
    auto left = leftovers();
    EXPECT_TRUE(left.empty()) << c.what << ": " << left.front();
  }
}

TEST_F(Updater, AnUnwritableInstallFolderLeavesTheProgram) {
  // Permission bits do not hold root back, so the install would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  serve("1.3.0", {archive});
  auto r = fw::check_for_update(s);
  ASSERT_TRUE(r);
  std::string path = fw::download_release(s, *r, {});
  // The folder can still be listed and entered, but no file in it can be created, renamed or
  // removed. The download is done by then and lies in another folder.
  fs::permissions(install_dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(fw::install_release(s, *r, path), fw::UpdateError);
  // TempDir gives rights back only to its top folder. Without this line the program inside could
  // not be deleted and the temporary folder would stay behind.
  fs::permissions(install_dir, fs::perms::owner_all);
  EXPECT_EQ(slurp(program), old_program);
}

}  // namespace
