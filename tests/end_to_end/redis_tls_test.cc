// The program against a redis-server that speaks TLS only and asks for client certificates:
// its flags, a failed handshake at start and one in the middle of a run.

#include "tests/end_to_end/program.h"

#include <sys/stat.h>

#include "tests/support/test_certificates.h"

namespace {

using namespace end_to_end;

support::RedisServerOptions tls_server(const support::TestCertificates &certs,
                                       const support::CertificateFiles &server) {
  return {.appendonly = true,
          .extra_args = {"--user", "alice", "on", ">s3cret", "~*", "&*", "+@all"},
          .tls = support::RedisTls{server.cert, server.key, certs.ca, certs.client.cert,
                                   certs.client.key}};
}

// The test's own connection, as the historian's should be configured.
Server trusting(const support::RedisServer &server, const support::TestCertificates &certs) {
  redis::Endpoint e = redis::parse_url(server.url());
  e.tls_options = {certs.ca, certs.client.cert, certs.client.key, false};
  return Server(std::move(e));
}

// The ACL user's URL in a file only its owner may read, as the README advises.
std::string url_file(const support::RedisServer &server, const support::TempDir &dir) {
  const std::string path = (dir / "redis-url").string();
  std::ofstream(path) << "rediss://alice:s3cret@127.0.0.1:" << server.port() << "\n";
  chmod(path.c_str(), 0600);
  return path;
}

Args tls_run(const support::RedisServer &server, const support::TestCertificates &certs,
             const support::TempDir &dir) {
  // The TLS flags right after the URL file: the tests below edit them by position.
  return walk_run({"--redis-url-file", url_file(server, dir), "--redis-tls-ca-file", certs.ca,
                   "--redis-tls-cert-file", certs.client.cert, "--redis-tls-key-file",
                   certs.client.key, "--redis-timeout", "1"},
                  dir);
}

// Mid-run the server comes back with a certificate of another CA: the historian logs the
// failed handshakes and keeps trying, goes on once the right certificate is back, and a
// SIGTERM then writes every step.
TEST(ProgramTls, RunRidesOutAServerWithAWrongCertificate) {
  support::TestCertificates certs;
  support::RedisServer server(tls_server(certs, certs.server));
  const Server redis = trusting(server, certs);
  support::TempDir dir;
  add_steps(redis, "steps", 0, 200);
  Child child(tls_run(server, certs, dir), dir);
  ASSERT_TRUE(consumed(redis, "steps")) << child.err();

  server.stop();
  server.options().tls->cert_file = certs.other_ca_server.cert;
  server.options().tls->key_file = certs.other_ca_server.key;
  server.start();
  const std::string refused =
      "Error reading messages: TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
      " failed: certificate verify failed (unable to get local issuer "
      "certificate)\n";
  ASSERT_TRUE(wait_until([&] { return child.err().find(refused) != std::string::npos; },
                         std::chrono::seconds(30)))
      << child.err();
  EXPECT_EQ(child.wait(std::chrono::seconds(1)), -1) << child.err();

  server.stop();
  server.options().tls->cert_file = certs.server.cert;
  server.options().tls->key_file = certs.server.key;
  server.start();
  add_steps(redis, "steps", 200, 300);
  ASSERT_TRUE(consumed(redis, "steps")) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
  expect_all_steps(dir / "out" / "v2_event_historian_r1_walk.parquet", 300);
  EXPECT_EQ(child.err().find("s3cret"), std::string::npos) << child.err();
}

// At start a wrong CA is one line and status 1, a TLS flag without rediss:// or a file that
// cannot be loaded a usage error; --redis-tls-insecure connects anyway and says so.
TEST(ProgramTls, StartUpFailuresAndInsecure) {
  support::TestCertificates certs;
  support::RedisServer server(tls_server(certs, certs.server));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  {
    support::TempDir dir;
    Args args = tls_run(server, certs, dir);
    args[4] = certs.other_ca; // --redis-tls-ca-file
    Child child(args, dir);
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(child.err(), "event-historian: error: cannot reach Redis at rediss://alice:***@" +
                               address + ": TLS handshake with " + address +
                               " failed: certificate verify failed (self-signed certificate in "
                               "certificate chain)\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  const struct {
    Args flags;
    std::string url;
    std::string want;
  } usage[] = {
      {{"--redis-tls-ca-file", certs.ca},
       "redis://127.0.0.1:6379",
       "--redis-tls-ca-file needs a rediss:// (or rediss+sentinel://, rediss+cluster://) Redis "
       "URL, not "
       "redis://127.0.0.1:6379"},
      {{"--redis-tls-insecure"},
       "redis://u:pw@127.0.0.1:6379",
       "--redis-tls-insecure needs a rediss:// (or rediss+sentinel://, rediss+cluster://) Redis "
       "URL, not "
       "redis://u:***@127.0.0.1:6379"},
      {{"--redis-tls-ca-file", "/nonexistent/ca.pem"},
       "rediss://127.0.0.1:6379",
       "TLS CA file '/nonexistent/ca.pem' cannot be loaded: No such file or directory"},
  };
  for (const auto &u : usage) {
    support::TempDir dir;
    Args args = {"run", "--redis-url", u.url, "--output-path", (dir / "out").string()};
    args.insert(args.end(), u.flags.begin(), u.flags.end());
    Child child(args, dir);
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 2) << u.want;
    EXPECT_EQ(child.err(), "event-historian: error: " + u.want + "\n");
  }

  support::TempDir dir;
  Args args = tls_run(server, certs, dir);
  args.erase(args.begin() + 3, args.begin() + 5); // no --redis-tls-ca-file: nothing trusts it
  args.push_back("--redis-tls-insecure");
  add_steps(trusting(server, certs), "steps", 0, 50);
  Child child(args, dir);
  ASSERT_TRUE(consumed(trusting(server, certs), "steps")) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
  const std::string err = child.err();
  const std::string warning = "[EventHistorian] --redis-tls-insecure: the Redis server's "
                              "certificate and host name are not checked\n";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  expect_all_steps(dir / "out" / "v2_event_historian_r1_walk.parquet", 50);
}

} // namespace
