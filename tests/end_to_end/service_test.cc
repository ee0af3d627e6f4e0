// The program as a systemd service sees it: readiness, watchdog and stop messages on the
// notification socket, and a Redis password that no output line and no command line shows.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <optional>

#include "tests/end_to_end/program.h"

namespace {

using namespace end_to_end;

constexpr const char *kPassword = "s3cretpw";

// Sets an environment variable for the children started in its scope.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const std::string &value) : _name(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(_name); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  const char *_name;
};

// The test's end of NOTIFY_SOCKET: a unix datagram socket bound in dir.
class NotifySocket {
public:
  explicit NotifySocket(const support::TempDir &dir) : _path((dir / "notify").string()) {
    _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (_fd < 0 || _path.size() >= sizeof address.sun_path)
      throw std::runtime_error("cannot make a notification socket at " + _path);
    _path.copy(address.sun_path, _path.size());
    if (bind(_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + _path);
  }
  ~NotifySocket() { close(_fd); }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;
  const std::string &path() const { return _path; }

  // The next message, or nothing within timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[1024];
    const ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

private:
  std::string _path;
  int _fd = -1;
};

std::string with_password(const support::RedisServer &server) {
  return "redis://default:" + std::string(kPassword) +
         "@127.0.0.1:" + std::to_string(server.port());
}

support::RedisServerOptions password_server() {
  support::RedisServerOptions o;
  o.extra_args = {"--requirepass", kPassword};
  return o;
}

void expect_no_password(const Child &child, const std::string &what) {
  EXPECT_EQ(child.err().find(kPassword), std::string::npos) << what << ": " << child.err();
  EXPECT_EQ(child.out().find(kPassword), std::string::npos) << what << ": " << child.out();
}

// A run that must come up on its URL, consume a step and stop cleanly.
void expect_runs(const Args &args, const support::TempDir &dir, const std::string &url,
                 const std::string &what) {
  Child child(args, dir);
  add_steps(url, "steps", 0, 3);
  EXPECT_TRUE(consumed(url, "steps")) << what << ": " << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << what << ": " << child.err();
  expect_no_password(child, what);
}

TEST(Service, ReadyOnceTheGroupsExistThenWatchdogPingsThenStopping) {
  support::RedisServer server;
  support::TempDir dir;
  NotifySocket notify(dir);
  Args args = walk_run(server, dir);
  args.insert(args.end(), {"--training-results-topic", "results"});
  std::optional<Child> child;
  {
    ScopedEnv socket("NOTIFY_SOCKET", notify.path());
    ScopedEnv watchdog("WATCHDOG_USEC", "400000");
    child.emplace(args, dir);
  }
  // Pings may come before readiness; readiness must find both consumer groups in place.
  bool ready = false;
  int pings = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    const auto message = notify.receive(std::chrono::milliseconds(500));
    if (message == "READY=1") {
      ready = true;
    } else if (message) {
      EXPECT_EQ(*message, "WATCHDOG=1");
    }
  }
  ASSERT_TRUE(ready) << child->err();
  EXPECT_EQ(group_field(server.url(), "steps", "pending"), 0);
  EXPECT_EQ(group_field(server.url(), "results", "pending"), 0);
  // Every 200 ms: five in two seconds even on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until)
    if (notify.receive(std::chrono::milliseconds(500)) == "WATCHDOG=1")
      ++pings;
  EXPECT_GE(pings, 5);
  child->signal(SIGTERM);
  bool stopping = false;
  for (int i = 0; i < 40 && !stopping; ++i) {
    const auto message = notify.receive(std::chrono::milliseconds(500));
    stopping = message == "STOPPING=1";
  }
  EXPECT_TRUE(stopping);
  EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->err();
}

TEST(Secrets, NoOutputLineShowsThePassword) {
  support::RedisServer server(password_server());
  const std::string port = std::to_string(support::free_port());
  const struct {
    const char *what;
    std::string url;
    int status;
    const char *masked;
  } cases[] = {
      {"unreachable", "redis://default:" + std::string(kPassword) + "@127.0.0.1:" + port, 1,
       "redis://default:***@127.0.0.1:"},
      {"wrong password",
       "redis://default:wrong-s3cretpw@127.0.0.1:" + std::to_string(server.port()), 1,
       "redis://default:***@127.0.0.1:"},
      {"bad port", "redis://default:" + std::string(kPassword) + "@127.0.0.1:x", 2,
       "'redis://default:***@127.0.0.1:x'"},
  };
  for (const auto &c : cases) {
    support::TempDir dir;
    Child child({"run", "--redis-url", c.url, "--output-path", (dir / "out").string(),
                 "--log-level", "debug"},
                dir);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), c.status) << c.what << ": " << child.err();
    EXPECT_NE(child.err().find(c.masked), std::string::npos) << c.what << ": " << child.err();
    EXPECT_EQ(child.err().find("s3cretpw"), std::string::npos) << c.what << ": " << child.err();
  }
  // A whole run at the debug level, which names the server it connected to.
  support::TempDir dir;
  Args args = walk_run(server, dir);
  args[2] = with_password(server);
  args.insert(args.end(), {"--log-level", "debug"});
  Child child(args, dir);
  add_steps(with_password(server), "steps", 0, 3);
  EXPECT_TRUE(consumed(with_password(server), "steps")) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
  EXPECT_NE(child.err().find("Connected to Redis at redis://default:***@127.0.0.1:"),
            std::string::npos)
      << child.err();
  expect_no_password(child, "debug run");
}

TEST(Secrets, UrlFromAnOwnerOnlyFileOrTheEnvironment) {
  support::RedisServer server(password_server());
  const std::string url = with_password(server);
  support::TempDir files;
  const fs::path url_file = files / "redis-url";
  std::ofstream(url_file) << url << "  \n# not read\n";
  // Lower in precedence than both: a run that took it would fail to reach Redis.
  ScopedEnv unreachable("HISTORIAN_REDIS_URL",
                        "redis://127.0.0.1:" + std::to_string(support::free_port()));

  for (const auto mode : {fs::perms::owner_read | fs::perms::group_read,
                          fs::perms::owner_read | fs::perms::others_write}) {
    fs::permissions(url_file, mode);
    support::TempDir dir;
    Child child({"run", "--redis-url-file", url_file.string()}, dir);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 2) << child.err();
    EXPECT_NE(child.err().find("--redis-url-file: " + url_file.string() +
                               " may be read or written by group or others"),
              std::string::npos)
        << child.err();
  }
  const Args refused[] = {{"run", "--redis-url-file", files.str()},
                          {"run", "--redis-url-file", url_file.string(), "--redis-url", url}};
  for (const auto &args : refused) {
    support::TempDir dir;
    Child child(args, dir);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 2) << args.back() << ": " << child.err();
  }

  fs::permissions(url_file, fs::perms::owner_read | fs::perms::owner_write);
  {
    support::TempDir dir;
    Args args = walk_run(server, dir);
    args[2] = url; // --redis-url wins over the environment
    expect_runs(args, dir, url, "--redis-url");
  }
  {
    support::TempDir dir;
    Args args = walk_run(server, dir);
    args[1] = "--redis-url-file";
    args[2] = url_file.string();
    expect_runs(args, dir, url, "--redis-url-file 0600");
  }
  {
    support::TempDir dir;
    Args args = walk_run(server, dir);
    args.erase(args.begin() + 1, args.begin() + 3);
    ScopedEnv from_environment("HISTORIAN_REDIS_URL", url);
    expect_runs(args, dir, url, "HISTORIAN_REDIS_URL");
  }
}

} // namespace
