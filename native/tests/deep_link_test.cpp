// Single instance (the real lock and socket in a temporary runtime folder), the deep-link
// service, the desktop registration, and the routing of sign-in links.
#include "framework/instance.hpp"
#include "app/deep_link.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using fw::json;

namespace {

using tavro::testing::TempDir;

// Reads in binary so the bytes compare unchanged. A file that cannot be opened gives an empty
// string, not an error, so a missing file shows up as a failed search in the test that called
// this.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets an environment variable for one test and puts the old value back.
struct EnvVar {
  std::string name;
  // Stays empty when the variable was not set before, which is not the same as set to an empty
  // text: the destructor then unsets it instead of writing a value back.
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
    // The old text is copied before setenv runs, because the pointer from getenv may no longer
    // hold it once the variable changes.
    if (const char* o = std::getenv(name.c_str())) old = o;
    setenv(name.c_str(), v.c_str(), 1);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

}  // namespace

// The first claim keeps the lock and the listening socket. Later claims on the same folder find
// the lock taken, send their arguments and working folder over the socket and report HandedOver.
TEST(SingleInstance, ASecondClaimHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  // Declared after tmp, so it is destroyed first: the variable has its old value back before tmp
  // goes away.
  EnvVar rt("XDG_RUNTIME_DIR", tmp.path.string());
  // Must be exactly owner-only. A runtime folder that others can enter is passed over for one
  // under /tmp, and the path check below would fail.
  fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::replace);
  fw::RuntimeDir dir = fw::instance_dir("app.test.instance");
  ASSERT_TRUE(dir.path) << dir.error;
  EXPECT_EQ(*dir.path, (tmp.path / "app.test.instance").string());
  EXPECT_EQ(fs::status(*dir.path).permissions(), fs::perms::owner_all);

  fw::InstanceClaim first = fw::claim_instance(*dir.path, {"/bin/app"}, "/");
  // An ASSERT, since the rest needs the listening socket that a Primary claim brings.
  ASSERT_EQ(first.kind, fw::InstanceClaim::Primary) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat((*dir.path + "/instance.sock").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: the socket is
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Guards got. The callback has to run on another thread, because this one is busy inside
  // claim_instance while the hand-over is served.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  fw::serve_second_starts(first.listen_fd, [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lk(mu);
    got.emplace_back(std::move(args), std::move(cwd));
    cv.notify_all();
  });

  // A query with & and =, a two-byte UTF-8 character and spaces: an argument must arrive as one
  // piece with the same bytes, neither split nor quoted.
  const std::vector<std::string> args = {"/bin/app", "tavro-live://signin?oobCode=X&lang=en", "\xC3\xA9 two words"};
  fw::InstanceClaim second = fw::claim_instance(*dir.path, args, "/work");
  EXPECT_EQ(second.kind, fw::InstanceClaim::HandedOver) << second.error;
  fw::InstanceClaim third = fw::claim_instance(*dir.path, {"/bin/app"}, "/");
  EXPECT_EQ(third.kind, fw::InstanceClaim::HandedOver) << third.error;

  std::unique_lock lk(mu);
  // The predicate is checked before sleeping, so hand-overs that came in before this wait still
  // count. After 10 s without two entries it returns false and the test stops before got is
  // indexed.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].first, args);
  EXPECT_EQ(got[0].second, "/work");
  EXPECT_EQ(got[1].first, std::vector<std::string>{"/bin/app"});
  ::close(first.listen_fd);
  ::close(first.lock_fd);
}

// A slow client connects first and a real start comes second. The start must get through while the
// slow one is still open, and the slow one must be cut off before its 20 rounds are over.
TEST(SingleInstance, ATricklingClientNeitherHoldsTheNextStartNorStaysPastItsDeadline) {
  TempDir tmp;
  EnvVar rt("XDG_RUNTIME_DIR", tmp.path.string());
  fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::replace);
  fw::RuntimeDir dir = fw::instance_dir("app.test.trickle");
  ASSERT_TRUE(dir.path) << dir.error;
  fw::InstanceClaim first = fw::claim_instance(*dir.path, {"/bin/app"}, "/");
  ASSERT_EQ(first.kind, fw::InstanceClaim::Primary) << first.error;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  fw::serve_second_starts(first.listen_fd, [&](std::vector<std::string> args, std::string) {
    std::lock_guard lk(mu);
    got.push_back(std::move(args));
    cv.notify_all();
  });

  // A local client that sends one byte of a message every half second, for up to 10 s.
  int t = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (*dir.path + "/instance.sock").c_str());
  // Connected before the second claim begins, so the server already has the slow client when the
  // link arrives.
  ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::atomic<bool> dropped{false};
  std::thread trickler([&] {
    const std::string message = R"({"args":["/bin/app"],"cwd":"/"})";
    // 20 rounds with a poll of up to 500 ms make the 10 s. The message has 31 bytes, so even a
    // client that is left alone until the end has not sent it whole.
    for (std::size_t i = 0; i < 20 && !dropped; ++i) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process. With it send returns -1, which counts as dropped.
      if (::send(t, &message[i % message.size()], 1, MSG_NOSIGNAL) != 1) dropped = true;
      pollfd p{t, POLLIN, 0};
      char c;
      // The poll sets the pace and also notices a hang-up: a closed connection is readable at
      // once, and recv then returns 0, or -1 after a reset.
      if (::poll(&p, 1, 500) > 0 && ::recv(t, &c, 1, 0) <= 0) dropped = true;
    }
  });

  // A start with a sign-in link meanwhile is handed over, link and all.
  const std::vector<std::string> args = {"/bin/app", "tavro-live://signin?oobCode=X"};
  fw::InstanceClaim second = fw::claim_instance(*dir.path, args, "/");
  EXPECT_EQ(second.kind, fw::InstanceClaim::HandedOver) << second.error;
  {
    // The inner block releases mu before the join below, so the callback is not held up while the
    // trickler finishes.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], args);
  }
  trickler.join();
  // Read after the join, when the trickler has made its last write. It is true if a send or a
  // receive failed within the 20 rounds.
  EXPECT_TRUE(dropped) << "the trickling client was served for 10 s";
  // The unfinished message must not count as a start of its own: just the real one was passed on.
  EXPECT_EQ(got.size(), 1u);
  ::close(t);
  ::close(first.listen_fd);
  ::close(first.lock_fd);
}

// Plays an instance that took the lock but does not listen. The claim can neither become Primary
// nor hand anything over, so it has to give up within the limit passed as the last argument.
TEST(SingleInstance, AHolderThatNeverAnswersIsNotWaitedForEver) {
  TempDir tmp;
  // The lock is held, but no socket was ever made.
  int fd = ::open((tmp.path / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A flock belongs to the open file, not to the process. Opening the same file again conflicts
  // with it even here, so one process can play both sides.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  fw::InstanceClaim c = fw::claim_instance(tmp.path.string(), {"/bin/app"}, "/", 300);
  EXPECT_EQ(c.kind, fw::InstanceClaim::Failed);
  // The text tells this failure from others, such as a folder that cannot be used.
  EXPECT_NE(c.error.find("does not answer"), std::string::npos) << c.error;
  ::close(fd);
  // Once the holder is gone the lock is free again; its stale socket does not matter.
  fw::InstanceClaim again = fw::claim_instance(tmp.path.string(), {"/bin/app"}, "/", 300);
  // instance.lock is still on disk. Closing the descriptor released the flock, and it is the lock,
  // not the existence of the file, that decides who is first.
  EXPECT_EQ(again.kind, fw::InstanceClaim::Primary) << again.error;
  ::close(again.listen_fd);
  ::close(again.lock_fd);
}

// Two cases with different outcomes: an instance folder with loose permissions is an error, while
// a runtime folder with loose permissions leads to the fallback.
TEST(SingleInstance, OnlyAPrivateFolderOfThisUserIsUsed) {
  TempDir tmp;
  EnvVar rt("XDG_RUNTIME_DIR", tmp.path.string());
  fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(tmp.path / "app.test.open");
  // These bits add up to 0775. They are set explicitly because the mode a new folder gets depends
  // on the umask.
  fs::permissions(tmp.path / "app.test.open", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                                   fs::perms::others_exec,
                  fs::perm_options::replace);
  fw::RuntimeDir open = fw::instance_dir("app.test.open");
  // The folder is refused outright: its permissions are not tightened and the fallback is not
  // tried.
  EXPECT_FALSE(open.path);
  EXPECT_NE(open.error.find("is not a private folder"), std::string::npos) << open.error;

  // A runtime folder that others can enter is not used: the fallback under /tmp is.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  // Named after this process, so that test runs side by side never share it.
  const std::string id = "app.test.fallback" + std::to_string(::getpid());
  fw::RuntimeDir fallback = fw::instance_dir(id);
  ASSERT_TRUE(fallback.path) << fallback.error;
  // The user id keeps users apart in the shared /tmp: the id app.test.fallback42 for user 1000
  // gives /tmp/app.test.fallback42-1000.
  EXPECT_EQ(*fallback.path, "/tmp/" + id + "-" + std::to_string(::geteuid()));
  // This folder lies outside tmp, so it has to be removed by hand.
  fs::remove_all(*fallback.path);
}

// A link that arrives before anyone listens is kept and given to the first listener on
// registration. From then on a link goes to the listeners registered at that time.
TEST(DeepLinks, TheStartUpLinkReachesTheFirstListenerOnce) {
  fw::DeepLinks links({"tavro-live"});
  links.handle_args({"/bin/app", "TAVRO-LIVE://signin?oobCode=A"});
  // The scheme is put in lower case and the rest stays as it was, since the code in the query
  // depends on its case.
  EXPECT_EQ(links.current(), "tavro-live://signin?oobCode=A");
  std::vector<json> first, second;
  links.listen([&](const json& u) { first.push_back(u); });
  links.listen([&](const json& u) { second.push_back(u); });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].dump(), R"(["tavro-live://signin?oobCode=A"])");
  // The waiting link was used up by the first listener, so a later one does not get it again.
  EXPECT_TRUE(second.empty());

  // Only a sole link argument after the program path is announced.
  const std::vector<std::vector<std::string>> ignored = {
      {"/bin/app"},
      {"/bin/app", "tavro-live://signin?a", "tavro-live://signin?b"},
      {"/bin/app", "https://example.com/signin"},
      {"/bin/app", "--verbose"},
      {"/bin/app", "tavro-live://signin?a b"},
      {"/bin/app", "1tavro-live://x"},
  };
  // In order: no link, two links, a foreign scheme, an option, a raw space, and a scheme that
  // starts with a digit. The count of the first listener stays at 1.
  for (const auto& args : ignored) links.handle_args(args);
  EXPECT_EQ(first.size(), 1u);
  links.handle_args({"/bin/app", "tavro-live://other"});
  EXPECT_EQ(first.size(), 2u);
  // Both listeners got the new link, but the second had missed the one from start-up: 2 against 1.
  EXPECT_EQ(second.size(), 1u);
}

// The scheme matches in either case, but the host must be exactly signin. A bare slash, a query or
// a fragment may follow; a port or a user name may not. Without the two slashes there is no host
// at all. In the last case the filler alone is kMaxLinkBytes long and the 20 characters before it
// push the link over the limit.
TEST(DeepLinks, SignInLinksAreRecognisedByParsing) {
  const std::pair<std::string, bool> cases[] = {
      {"tavro-live://signin", true},
      {"tavro-live://signin?oobCode=A&mode=signIn", true},
      {"tavro-live://signin/?oobCode=A", true},
      {"tavro-live://signin#x", true},
      {"Tavro-Live://signin?oobCode=A", true},
      {"tavro-live://signinXYZ?oobCode=A", false},
      {"tavro-live://Signin?oobCode=A", false},
      {"tavro-live://signin:80?oobCode=A", false},
      {"tavro-live://user@signin?oobCode=A", false},
      {"tavro-live://sign", false},
      {"tavro-live:signin", false},
      {"tavro-rero://signin?oobCode=A", false},
      {"https://tavro-live://signin", false},
      {" tavro-live://signin", false},
      {"tavro-live://signin?" + std::string(tavro::kMaxLinkBytes, 'a'), false},
  };
  for (const auto& [url, yes] : cases) EXPECT_EQ(tavro::is_signin_link(url), yes) << url;
}

// Each URL is printed up to its first ? or #, so codes stay out of the output. Sign-in links are
// also submitted, whole, because the completion needs the code.
TEST(DeepLinks, TheListenerPrintsLinksWithoutTheirCodes) {
  std::vector<std::string> lines, submitted;
  auto submit = [&](const std::string& l) { submitted.push_back(l); };
  auto line = [&](const std::string& l) { lines.push_back(l); };
  tavro::handle_signin_deep_link(
      json::array({"tavro-live://signin?oobCode=SECRET1#f", "tavro-live://other#SECRET2", "tavro-live://signin?oobCode=S3"}),
      submit, line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[deeplink] tavro-live://signin\n", "[deeplink] tavro-live://other\n",
                                             "[deeplink] tavro-live://signin\n"}));
  // The link to other is printed but not submitted.
  EXPECT_EQ(submitted, (std::vector<std::string>{"tavro-live://signin?oobCode=SECRET1#f", "tavro-live://signin?oobCode=S3"}));

  // One element that is no URL drops the whole notification.
  lines.clear();
  submitted.clear();
  // In the first array a good link stands before the bad element, so the whole array has to be
  // checked before anything is printed or submitted.
  for (const json& bad : {json::array({"tavro-live://signin?oobCode=A", "not a url"}), json::array({1}), json("x"),
                          json::object()})
    tavro::handle_signin_deep_link(bad, submit, line);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(submitted.empty());
}

// The completion blocks until release is set, which holds link 0 in progress while the others pile
// up behind it.
TEST(DeepLinks, AFloodOfLinksRunsOneCompletionAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // running counts the completions in progress and most keeps the highest count seen; two at once
  // would leave 2 there.
  std::atomic<int> running{0}, most{0};
  std::vector<std::string> done, lines;
  tavro::SigninLinkQueue q(
      [&](const std::string& link) {
        int now = ++running;
        most = std::max(most.load(), now);
        std::unique_lock lk(mu);
        // The wait gives up mu while it sleeps, so the other callback can still take it to record
        // its lines.
        cv.wait(lk, [&] { return release; });
        done.push_back(link);
        --running;
      },
      [&](const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
      });
  for (int i = 0; i < 50; ++i) q.submit("tavro-live://signin?oobCode=" + std::to_string(i));
  q.submit("tavro-live://signin?oobCode=1");  // already waiting: not queued again
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Returns once the queue has worked through its links, which is why done and lines are read
  // below without the mutex.
  q.drain();
  EXPECT_EQ(most.load(), 1);
  // One link in progress plus a full queue; the rest were turned away. If the limit were 8, 9
  // links would be done.
  ASSERT_EQ(done.size(), 1 + tavro::kMaxWaitingLinks);
  EXPECT_EQ(done[0], "tavro-live://signin?oobCode=0");
  EXPECT_EQ(done[1], "tavro-live://signin?oobCode=1");
  // Each link turned away gives one line, but the repeated link 1 gives none. With a limit of 8
  // that would be 41 lines for 50 links.
  EXPECT_EQ(lines.size(), 50 - done.size());
  for (const auto& l : lines) EXPECT_EQ(l.find("oobCode"), std::string::npos) << l;
  // Idle again: a new link starts a new run.
  release = true;
  q.submit("tavro-live://signin?oobCode=again");
  q.drain();
  EXPECT_EQ(done.back(), "tavro-live://signin?oobCode=again");
}

// While the gate is closed, hold keeps the links and returns true. open hands them back in order
// of arrival and leaves the gate open, so hold then returns false and the caller has to deliver
// the links itself.
TEST(DeepLinks, LinksWaitForTheControlWindowsPage) {
  tavro::LinkGate gate;
  EXPECT_TRUE(gate.hold(json::array({"tavro-live://signin?oobCode=A"})));
  EXPECT_TRUE(gate.hold(json::array({"tavro-live://x"})));
  auto held = gate.open();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0][0], "tavro-live://signin?oobCode=A");
  EXPECT_FALSE(gate.hold(json::array({"tavro-live://y"})));
  // Opening again gives nothing, so a held link is not delivered twice.
  EXPECT_TRUE(gate.open().empty());
}

TEST(DesktopEntry, RegistersTheSchemeAndKeepsOtherAssociations) {
  TempDir tmp;
  // Both variables point into tmp, so the test does not touch the desktop files of the user who
  // runs it.
  EnvVar data("XDG_DATA_HOME", (tmp.path / "data").string());
  EnvVar config("XDG_CONFIG_HOME", (tmp.path / "config").string());
  // Only the config folder is made here; the folders below data are left for the registration to
  // create.
  fs::create_directories(tmp.path / "config");
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // the registration reads it.
  std::ofstream(tmp.path / "config" / "mimeapps.list")
      << "# mine\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tavro-live=old.desktop\n";
  const fw::DesktopEntry entry{"app.tavro.zive", "TAVRO Zive", "/opt/my apps/tavro-zive"};
  ASSERT_EQ(fw::register_url_handler(entry, {"tavro-live"}), std::nullopt);
  const std::string desktop = slurp(tmp.path / "data" / "applications" / "app.tavro.zive.desktop");
  // The program path contains a space and must be quoted, or the launcher would split it. %u is
  // where the desktop puts the link. The line breaks in the search text make it match a whole
  // line.
  EXPECT_NE(desktop.find("\nExec=\"/opt/my apps/tavro-zive\" %u\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/tavro-live;\n"), std::string::npos) << desktop;
  // rfind with position 0 tests the start of the text: the group header must come first.
  EXPECT_EQ(desktop.rfind("[Desktop Entry]\n", 0), 0u);
  const std::string list = slurp(tmp.path / "config" / "mimeapps.list");
  EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("x-scheme-handler/tavro-live=app.tavro.zive.desktop"), std::string::npos) << list;
  // The old handler of this scheme is replaced, not kept beside the new one.
  EXPECT_EQ(list.find("old.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("# mine"), std::string::npos);

  // A second start with the same program rewrites nothing.
  auto mtime = fs::last_write_time(tmp.path / "config" / "mimeapps.list");
  auto dtime = fs::last_write_time(tmp.path / "data" / "applications" / "app.tavro.zive.desktop");
  ASSERT_EQ(fw::register_url_handler(entry, {"tavro-live"}), std::nullopt);
  // Equal times show that the file was not written again, even with the same content.
  EXPECT_EQ(fs::last_write_time(tmp.path / "config" / "mimeapps.list"), mtime);
  EXPECT_EQ(fs::last_write_time(tmp.path / "data" / "applications" / "app.tavro.zive.desktop"), dtime);
}
