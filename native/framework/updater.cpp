/*
 * Finds, downloads, checks and installs newer releases of the program, and offers these steps to
 * pages as commands. A check fetches the manifest, turns it into a Release and stores it under a
 * numeric id if its version is higher than the running one. A download streams the archive into a
 * temporary file while a verifier reads the same bytes; the file is kept only if size and
 * signature fit. Installing unpacks the archive beside the installed program, renames the result
 * over it and relaunches. UpdaterState holds the ids, the checked archives and the busy flag under
 * one mutex.
 */
#include "updater.hpp"

#include "encoding.hpp"
#include "io.hpp"
#include "origin.hpp"

#include <brotli/decode.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace fw {

namespace {

namespace stdfs = std::filesystem;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The time limits are of type long because curl_easy_setopt is variadic and reads a long for these
// options; an int would be passed with the wrong size on common 64-bit systems.
constexpr long kConnectTimeoutS = 15;
constexpr long kCheckTimeoutS = 30;
// The older signature form covers the archive itself, which is then kept in memory until
// it is checked; larger releases must be signed in the prehashed form.
constexpr uint64_t kMaxWholeSignedBytes = 256ull * 1024 * 1024;
// A download that delivers nothing for this long has stalled: the host went away.
constexpr long kStallSeconds = 30;

// A value accepted by parse_version has exactly three numbers, which compare_versions relies on
// when it indexes them. An empty pre marks a full release.
struct Version {
  std::vector<uint64_t> nums;
  std::string pre;
};

// Accepts three dotted numbers with an optional leading "v", a pre-release part after a dash and
// build data after a plus. "v1.4.0-rc1" gives 1, 4, 0 and "rc1", and "1.4.0+7" gives plain 1, 4,
// 0. "1.4", "1..0" and "1.4.0-" are refused with nullopt.
std::optional<Version> parse_version(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  Version v;
  std::string core = s;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    v.pre = s.substr(dash + 1);
    if (v.pre.empty()) return std::nullopt;
  }
  if (auto plus = core.find('+'); plus != std::string::npos) core.resize(plus);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    std::string part = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Eighteen digits always fit in 64 bits, so stoull below cannot throw for overflow. The empty
    // test catches doubled, leading and trailing dots.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    v.nums.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v.nums.size() != 3) return std::nullopt;
  return v;
}

void ensure_sodium() {
  // A static local is initialised once even when several threads arrive together, and later
  // callers see the same result. sodium_init returns 1 when the library is already running, so
  // only negative values are failures.
  static const int rc = sodium_init();
  if (rc < 0) throw UpdateError("the signature library cannot start");
}

void ensure_curl() {
  // Global initialisation has to come before the first easy handle, which is why both network
  // functions call this before they build a Curl.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw UpdateError("the network library cannot start");
}

// Owns one curl request with the options that the manifest and the archive share. Curl keeps a
// pointer to err for as long as the handle lives, so the object must stay in place and cannot be
// copied.
struct Curl {
  CURL* h;
  char err[CURL_ERROR_SIZE] = {0};
  explicit Curl(const std::string& url) : h(curl_easy_init()) {
    if (!h) throw UpdateError("cannot create a network request");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Only the web: a manifest must not be able to point the download at a local file.
    // Plain http reaches a test's release host on this machine only, and a redirect never
    // leaves https.
    if (!update_address_allowed(url)) throw UpdateError("the address is not https");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback_url(url) ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    // Keeps curl from using signals for its timeouts, which would affect the whole process and is
    // unsuitable in a program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tavro-zive-updater");
  }
  ~Curl() { curl_easy_cleanup(h); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // curl treats an error page as a completed transfer unless told otherwise, so the status is
  // checked separately and only 200 counts. The error buffer is preferred because it is more
  // specific than the general text for the code, but it may be empty.
  void perform(const std::string& what) {
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) throw UpdateError(what + ": " + (err[0] ? std::string(err) : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw UpdateError(what + ": the release host answered " + std::to_string(status));
  }
};

/// A file that is removed unless it is released.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile(const std::string& dir, const std::string& prefix) {
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    // mkstemp writes the chosen name over the six X characters, so it needs a writable,
    // zero-terminated buffer. The file is created and opened in one step, so an existing file
    // cannot be taken by mistake.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd = ::mkstemp(buf.data());
    if (fd < 0) throw UpdateError("cannot create a file in " + dir + ": " + std::strerror(errno));
    path = buf.data();
  }
  // The descriptor and the name are cleaned up separately: sync_close gives up the first and
  // release the second. An exception between the two still removes the file.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void write_all(const uint8_t* p, std::size_t n) {
    if (!fw::write_all(fd, p, n)) throw UpdateError("cannot write " + path + ": " + std::strerror(errno));
  }
  // Flushes to disk and closes, with both results checked because a write error may only show up
  // at this point. fd is then -1, so the destructor does not close a number that may already
  // belong to another file.
  void sync_close() {
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      throw UpdateError("cannot write " + path + ": " + std::strerror(errno));
    }
    fd = -1;
  }
  // Hands the file over to the caller: clearing path stops the destructor from deleting it.
  std::string release() {
    std::string p = path;
    path.clear();
    return p;
  }
};

// A missing field and a null one are treated alike: an error when required, empty text otherwise.
// A value of another type is an error even for an optional field.
std::string str_field(const json& j, const char* key, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw UpdateError(std::string("the release manifest has no ") + key);
    return {};
  }
  if (!it->is_string()) throw UpdateError(std::string("the release manifest's ") + key + " is not a text");
  return it->get<std::string>();
}

}  // namespace

// Compares number by number from the left, so 1.10.0 is above 1.9.9, which a comparison as text
// would get wrong. With equal numbers a full release ranks above a pre-release: 2.0.0 against
// 2.0.0-rc1 gives 1. nullopt means that at least one side is not a version, so test for it before
// using the sign.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (va->nums[i] != vb->nums[i]) return va->nums[i] < vb->nums[i] ? -1 : 1;
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

// The setting is the Base64 form of a whole minisign key file, so it is decoded twice: first to
// the file's text, then to the key. Either step failing gives the same error.
MinisignKey release_key(const std::string& setting) {
  auto file = base64_decode(setting, " \n\r\t");
  auto key = file ? minisign_key_from_file(std::string(file->begin(), file->end())) : std::nullopt;
  if (!key) throw UpdateError("the release public key is not a minisign public key");
  return *key;
}

// Turns manifest text into a Release whose fields have been checked, so later steps can use the
// size, address and signature without parsing them again. It proves nothing about the archive
// itself; that is left to the verifier in download_release.
Release parse_manifest(const std::string& text, const std::string& public_key_setting) {
  ensure_sodium();
  const MinisignKey key = release_key(public_key_setting);
  // With exceptions turned off, the parser returns a discarded value for bad input, which is
  // reported as an UpdateError like the other faults here.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw UpdateError("the release manifest is not JSON");
  Release r;
  r.version = str_field(j, "version", true);
  r.url = str_field(j, "url", true);
  r.notes = str_field(j, "notes", false);
  r.date = str_field(j, "pub_date", false);
  std::string sig_b64 = str_field(j, "signature", true);
  auto size = j.find("size");
  // The parser marks only whole, non-negative numbers as unsigned, so -1, 1.5 and "10" are
  // refused. Zero is refused too, because the download uses this value as its limit and expects
  // exactly that many bytes.
  if (size == j.end() || !size->is_number_unsigned() || size->get<uint64_t>() == 0)
    throw UpdateError("the release manifest has no size");
  r.size = size->get<uint64_t>();
  if (!parse_version(r.version)) throw UpdateError("the release manifest's version is not a version: " + r.version);
  if (!update_address_allowed(r.url)) throw UpdateError("the release archive's address is not https");
  auto sig_file = base64_decode(sig_b64, " \n\r\t");
  auto sig = sig_file ? minisign_signature_from_file(std::string(sig_file->begin(), sig_file->end())) : std::nullopt;
  if (!sig) throw UpdateError("the release manifest's signature is not a minisign signature");
  // Comparing the key ids here reports a wrong key before an archive is downloaded.
  if (sig->key_id != key.key_id) throw UpdateError("the release was signed with another key");
  r.signature = *sig;
  return r;
}

bool update_address_allowed(const std::string& url) {
  auto starts = [&](const char* p) { return g_ascii_strncasecmp(url.c_str(), p, std::strlen(p)) == 0; };
  return starts("https://") || (starts("http://") && loopback_url(url));
}

std::optional<Release> check_for_update(const UpdaterSettings& s) {
  // An empty endpoint means that updates are switched off, which looks to the caller like no newer
  // release.
  if (s.endpoint.empty()) return std::nullopt;
  if (s.public_key.empty()) throw UpdateError("no release public key is configured");
  // The result is dropped on purpose: the call only makes a bad key fail before any network
  // traffic.
  release_key(s.public_key);
  if (!update_address_allowed(s.endpoint)) throw UpdateError("the release manifest's address is not https");
  ensure_curl();
  std::string body;
  Curl c(s.endpoint);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, kCheckTimeoutS);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  // The plus sign converts the lambda to a plain function pointer, which a variadic C function
  // needs. Such a lambda cannot capture, so the body arrives through WRITEDATA.
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    auto* out = static_cast<std::string*>(ud);
    // Returning fewer bytes than were offered makes curl abort the transfer, so an oversized
    // answer is cut off before it fills memory. Exactly 65536 bytes still pass.
    if (out->size() + sz * n > kMaxManifestBytes) return 0;
    out->append(p, sz * n);
    return sz * n;
  });
  c.perform("cannot fetch the release manifest");
  Release r = parse_manifest(body, s.public_key);
  auto cmp = compare_versions(r.version, s.current_version);
  // parse_manifest has already refused a bad release version, so a failed comparison can only come
  // from the running version.
  if (!cmp) throw UpdateError("the running version is not a version: " + s.current_version);
  // Equal and older versions both count as no update, so a manifest cannot offer a downgrade
  // through this check.
  if (*cmp <= 0) return std::nullopt;
  return r;
}

std::string download_release(const UpdaterSettings& s, const Release& r, const DownloadProgress& progress) {
  ensure_curl();
  ensure_sodium();
  std::error_code ec;
  stdfs::create_directories(s.download_dir, ec);
  if (ec) throw UpdateError("cannot create " + s.download_dir + ": " + ec.message());
  if (!r.signature.prehashed && r.size > kMaxWholeSignedBytes)
    throw UpdateError("the release archive is too large for its signature form");
  // From here on, leaving by an exception deletes the partial download; only release() at the end
  // keeps it.
  TempFile file(s.download_dir, "release-" + r.version + ".");

  // Carries everything the write callback needs, since a captureless lambda can reach only the one
  // pointer that curl passes along. It is used during curl_easy_perform alone, while the objects
  // it points to are still alive.
  struct Sink {
    TempFile* file;
    const Release* r;
    const DownloadProgress* progress;
    CURL* h;
    uint64_t received = 0;
    bool started = false;
    bool too_long = false;
    std::string write_error;
    MinisignVerifier verifier;
  } sink{&file, &r, &progress, nullptr, 0, false, false, {}, MinisignVerifier(release_key(s.public_key), r.signature)};

  Curl c(r.url);
  sink.h = c.h;
  // There is no limit on the total time, as a large archive on a slow line may take long. Instead
  // the transfer ends once it averages less than 1 byte per second for 30 seconds.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    auto* k = static_cast<Sink*>(ud);
    std::size_t len = sz * n;
    // The length is known only after the headers have arrived, so the start is reported with the
    // first piece of data. curl gives -1 for an unknown length, which is passed on as nullopt.
    if (!k->started) {
      k->started = true;
      curl_off_t cl = -1;
      curl_easy_getinfo(k->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      if (k->progress->started) k->progress->started(cl >= 0 ? std::optional<uint64_t>(cl) : std::nullopt);
    }
    // More bytes than the signed size can never become the release: stop at once.
    if (k->received + len > k->r->size) {
      k->too_long = true;
      return 0;
    }
    // A C++ exception must not pass through curl's C code, so the write failure is stored as text,
    // the transfer is aborted with 0, and the text is thrown again after perform returns.
    try {
      k->file->write_all(reinterpret_cast<const uint8_t*>(p), len);
    } catch (const std::exception& e) {
      k->write_error = e.what();
      return 0;
    }
    // The verifier must see the same bytes in the same order as the file, so it is fed only after
    // the write has succeeded.
    k->verifier.update(reinterpret_cast<const uint8_t*>(p), len);
    k->received += len;
    if (k->progress->chunk) k->progress->chunk(len);
    return len;
  });

  CURLcode rc = curl_easy_perform(c.h);
  // The reasons stored by the callback are tested before rc, because curl itself would only report
  // a general write error for them.
  if (sink.too_long) throw UpdateError("the release archive is larger than its manifest says");
  if (!sink.write_error.empty()) throw UpdateError(sink.write_error);
  if (rc != CURLE_OK)
    throw UpdateError(std::string("the release download failed: ") + (c.err[0] ? c.err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw UpdateError("the release download failed: the release host answered " + std::to_string(status));
  // An empty answer does not run the write callback, so the start is reported here. The size test
  // that follows then refuses the download, since a manifest size is not zero.
  if (!sink.started && progress.started) progress.started(std::nullopt);
  if (sink.received != r.size)
    throw UpdateError("the release archive has " + std::to_string(sink.received) + " bytes, its manifest says " +
                      std::to_string(r.size));
  // finish() returns a reason on failure and nothing on success. It must come before release(), so
  // that an archive that fails the check is deleted with the TempFile.
  if (auto why = sink.verifier.finish()) throw UpdateError("the release archive is not the release key's: " + *why);
  file.sync_close();
  return file.release();
}

void install_release(const UpdaterSettings& s, const Release& r, const std::string& archive) {
  // Declared first so that the archive is deleted on every way out, success or exception. A failed
  // install therefore needs a new download.
  struct RemoveArchive {
    const std::string& p;
    ~RemoveArchive() { ::unlink(p.c_str()); }
  } remove_archive{archive};

  stdfs::path target(s.install_path);
  if (target.empty()) throw UpdateError("the installed program is not known");
  // Read before anything is written, because the new file must take over the mode of the installed
  // one.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    throw UpdateError("cannot read " + target.string() + ": " + std::strerror(errno));

  std::FILE* in = std::fopen(archive.c_str(), "rb");
  if (!in) throw UpdateError("cannot read " + archive + ": " + std::strerror(errno));
  struct CloseIn {
    std::FILE* f;
    ~CloseIn() { std::fclose(f); }
  } close_in{in};

  // The new program is written beside the old one so that the rename stays on one file
  // system and is atomic: the installed program is whole before and whole after.
  TempFile staged(target.parent_path().string(), "." + target.filename().string() + ".update-");
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!dec) throw UpdateError("cannot unpack the release archive");
  struct FreeDec {
    BrotliDecoderState* d;
    ~FreeDec() { BrotliDecoderDestroyInstance(d); }
  } free_dec{dec};

  std::vector<uint8_t> inbuf(1 << 16), outbuf(1 << 18);
  // Starting with "needs more input" makes the first pass fill the input buffer. When the decoder
  // asks for more output instead, avail_in and next_in keep their place and only the output buffer
  // is offered afresh.
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  while (res != BROTLI_DECODER_RESULT_SUCCESS) {
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      avail_in = std::fread(inbuf.data(), 1, inbuf.size(), in);
      // The stream has not reported its end here, so running out of input means a truncated
      // archive and not a finished one.
      if (avail_in == 0) throw UpdateError("the release archive is cut short");
      next_in = inbuf.data();
    } else if (res == BROTLI_DECODER_RESULT_ERROR) {
      throw UpdateError("the release archive is damaged");
    }
    std::size_t avail_out = outbuf.size();
    uint8_t* next_out = outbuf.data();
    res = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so the difference is what it produced: 262144
    // offered and 262044 left means 100 bytes to write.
    staged.write_all(outbuf.data(), outbuf.size() - avail_out);
  }
  // mkstemp creates files that only their owner can read and write, so without this the new
  // program could not be started. The mask keeps the permission bits and drops the file type that
  // st_mode also holds.
  if (::fchmod(staged.fd, st.st_mode & 07777) != 0)
    throw UpdateError("cannot set the mode of " + staged.path + ": " + std::strerror(errno));
  // The contents must be on disk before the rename; otherwise a power cut could leave the
  // program's name on an incomplete file.
  staged.sync_close();
  if (::rename(staged.path.c_str(), target.c_str()) != 0)
    throw UpdateError("cannot replace " + target.string() + ": " + std::strerror(errno));
  // The temporary name is gone after the rename, so the destructor must no longer try to delete
  // it.
  staged.release();
  // Syncing the folder makes the new name itself last through a power cut. A failure is ignored
  // because the program has already been replaced.
  if (int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  std::fprintf(stdout, "[updater] installed v%s into %s\n", r.version.c_str(), target.c_str());
  std::fflush(stdout);
}

namespace {

// Shared by the updater's commands through one shared pointer. mu guards the ids, both maps and
// busy; settings are guarded by once instead and do not change after the first get().
struct UpdaterState {
  std::once_flag once;
  std::function<UpdaterSettings(const App&)> make;
  UpdaterSettings settings;
  std::mutex mu;
  uint64_t next_rid = 1;
  std::map<uint64_t, Release> releases;
  std::map<uint64_t, std::string> downloaded;  // rid -> checked archive
  bool busy = false;

  const UpdaterSettings& get(const App& app) {
    // The settings are made on first use, because they need an App that the factory does not have.
    // If make throws, the flag stays unset and the next call tries again.
    std::call_once(once, [this, &app]() { settings = make(app); });
    return settings;
  }
  // Returns a copy, so the lock is held only for the lookup and not for the length of a download
  // or install.
  Release release(uint64_t rid) {
    std::lock_guard lk(mu);
    auto it = releases.find(rid);
    if (it == releases.end()) throw CommandError("no such update: " + std::to_string(rid));
    return it->second;
  }
};

/// One download or install at a time: a second click must not race the first.
struct Busy {
  UpdaterState& st;
  explicit Busy(UpdaterState& s) : st(s) {
    // When the flag is already set the constructor throws, and the destructor of an unfinished
    // object does not run. The refused call therefore cannot clear the flag of the one that is
    // working.
    std::lock_guard lk(st.mu);
    if (st.busy) throw CommandError("an update is already being installed");
    st.busy = true;
  }
  ~Busy() {
    std::lock_guard lk(st.mu);
    st.busy = false;
  }
};

Command blocking(std::vector<Param> params, Handler fn) {
  Command c;
  c.kind = Kind::Blocking;
  c.params = std::move(params);
  c.fn = std::move(fn);
  return c;
}

void send_event(App& app, const ChannelRef& ch, const json& ev) {
  std::string text = ev.dump();
  app.channel_send(ch, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Bridges the download to the page: "Started" comes once, "Progress" with each piece, and
// "Finished" only after size and signature have passed, since download_release throws otherwise.
// Callers hold Busy during the call.
std::string do_download(App& app, UpdaterState& st, uint64_t rid, const ChannelRef& ch) {
  Release r = st.release(rid);
  DownloadProgress p;
  p.started = [&](std::optional<uint64_t> len) {
    json data = json::object();
    data["contentLength"] = len ? json(*len) : json(nullptr);
    send_event(app, ch, {{"event", "Started"}, {"data", data}});
  };
  p.chunk = [&](uint64_t n) { send_event(app, ch, {{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  std::string path;
  try {
    path = download_release(st.get(app), r, p);
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  }
  send_event(app, ch, {{"event", "Finished"}});
  return path;
}

void do_install(App& app, UpdaterState& st, uint64_t rid, const std::string& archive) {
  Release r = st.release(rid);
  try {
    install_release(st.get(app), r, archive);
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  }
  // As an installer would: the running program ends and the new one starts. The reply to
  // this command is queued on the main thread first, so the page still hears the success.
  app.relaunch(st.get(app).install_path);
}

}  // namespace

Plugin updater_plugin(std::function<UpdaterSettings(const App&)> settings) {
  auto st = std::make_shared<UpdaterState>();
  st->make = std::move(settings);
  Plugin p;
  p.name = "updater";
  p.commands["check"] = blocking({}, [st](Invocation& inv) -> Value {
    const UpdaterSettings& s = st->get(inv.app());
    std::optional<Release> r;
    try {
      r = check_for_update(s);
    } catch (const UpdateError& e) {
      throw CommandError(e.what());
    }
    if (!r) return nullptr;
    // Locked only after the network request, so a slow release host does not block the other
    // commands. Ids start at 1 and are not reused, so those from earlier checks stay valid.
    std::lock_guard lk(st->mu);
    uint64_t rid = st->next_rid++;
    st->releases[rid] = *r;
    json out = {{"rid", rid}, {"version", r->version}, {"currentVersion", s.current_version}};
    out["body"] = r->notes.empty() ? json(nullptr) : json(r->notes);
    out["date"] = r->date.empty() ? json(nullptr) : json(r->date);
    return out;
  });
  p.commands["download"] = blocking({{"rid", ArgType::Integer}, {"onEvent", ArgType::Channel}},
                                    [st](Invocation& inv) -> Value {
                                      Busy b(*st);
                                      auto rid = static_cast<uint64_t>(inv.i64("rid"));
                                      std::string path = do_download(inv.app(), *st, rid, inv.channel("onEvent"));
                                      // Declared after b and so released before it: the destructor
                                      // of Busy locks the same mutex, which cannot be locked twice
                                      // by one thread.
                                      std::lock_guard lk(st->mu);
                                      // A repeated download of the same id has its own temporary
                                      // name, so the earlier archive would otherwise be left on
                                      // disk with nothing pointing to it.
                                      if (auto old = st->downloaded.find(rid); old != st->downloaded.end())
                                        ::unlink(old->second.c_str());
                                      st->downloaded[rid] = path;
                                      return nullptr;
                                    });
  p.commands["install"] = blocking({{"rid", ArgType::Integer}}, [st](Invocation& inv) -> Value {
    Busy b(*st);
    auto rid = static_cast<uint64_t>(inv.i64("rid"));
    std::string archive;
    {
      // The inner block gives the lock back before do_install, which locks the mutex again through
      // release(). The entry is removed at once because install_release deletes the archive
      // whatever the outcome, and a second attempt must not find a path to a missing file.
      std::lock_guard lk(st->mu);
      auto it = st->downloaded.find(rid);
      if (it == st->downloaded.end()) throw CommandError("the update has not been downloaded");
      archive = it->second;
      st->downloaded.erase(it);
    }
    do_install(inv.app(), *st, rid, archive);
    return nullptr;
  });
  p.commands["download_and_install"] = blocking({{"rid", ArgType::Integer}, {"onEvent", ArgType::Channel}},
                                                [st](Invocation& inv) -> Value {
                                                  // One Busy covers both steps, so no other download
                                                  // or install can slip in between. The archive goes
                                                  // straight to the install and does not enter the
                                                  // downloaded map.
                                                  Busy b(*st);
                                                  auto rid = static_cast<uint64_t>(inv.i64("rid"));
                                                  std::string path =
                                                      do_download(inv.app(), *st, rid, inv.channel("onEvent"));
                                                  do_install(inv.app(), *st, rid, path);
                                                  return nullptr;
                                                });
  return p;
}

}  // namespace fw
