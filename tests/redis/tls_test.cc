// TLS against a real redis-server that listens with TLS only and asks every client for a
// certificate; the certificates are made by the openssl command.

#include "redis/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "loop/loop.h"
#include "redis/error.h"
#include "tests/support/cluster_rig.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_certificates.h"

namespace {

using redis::Connection;
using redis::Reply;

support::RedisServerOptions tls_server(const support::TestCertificates &certs,
                                       const support::CertificateFiles &server,
                                       std::vector<std::string> extra_args = {}) {
  return {.appendonly = true,
          .extra_args = std::move(extra_args),
          .tls = support::RedisTls{server.cert, server.key, certs.ca, certs.client.cert,
                                   certs.client.key}};
}

redis::Endpoint endpoint(const std::string &url, redis::TlsOptions tls) {
  redis::Endpoint e = redis::parse_url(url);
  e.tls_options = std::move(tls);
  return e;
}

// Connects and sends PING; the ConnectionError's text, or "" when it answered PONG.
std::string ping_error(const redis::Endpoint &e) {
  return loop::run([&]() -> asio::awaitable<std::string> {
    const auto executor = co_await asio::this_coro::executor;
    std::string error;
    try {
      auto c = co_await Connection::connect(executor, e);
      const Reply pong = co_await c->command("PING");
      c->close();
      if (pong.str != "PONG")
        error = "answered " + pong.str;
    } catch (const redis::ConnectionError &failure) {
      error = failure.what();
    }
    co_return error;
  }());
}

// An ACL user over TLS with a client certificate: AUTH user password and SELECT happen after
// the handshake, and again after the server restarts.
TEST(Tls, AclUserWithClientCertificateAcrossARestart) {
  support::TestCertificates certs;
  support::RedisServer server(
      tls_server(certs, certs.server, {"--user", "alice", "on", ">s3cret", "~*", "&*", "+@all"}));
  const auto e = endpoint("rediss://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/2",
                          {certs.ca, certs.client.cert, certs.client.key, false});
  loop::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto c = co_await Connection::connect(executor, e);
    EXPECT_EQ((co_await c->command("ACL", "WHOAMI")).str, "alice");
    co_await c->command("SET", "kept", std::string(100'000, 'x'));
    server.stop();
    bool failed = false;
    try {
      co_await c->command("GET", "kept");
    } catch (const redis::ConnectionError &) {
      failed = true;
    }
    EXPECT_TRUE(failed);

    server.start();
    const Reply kept = co_await c->command("GET", "kept");
    EXPECT_EQ(kept.str, std::string(100'000, 'x'));
    EXPECT_EQ((co_await c->command("ACL", "WHOAMI")).str, "alice");
    const Reply info = co_await c->command("CLIENT", "INFO");
    EXPECT_NE(info.str.find(" db=2 "), std::string::npos) << info.str;
    c->close();
  }());
}

// Each way the handshake can be refused is a ConnectionError that names the server and the
// cause in one line.
TEST(TlsFailure, RefusalsNameTheirCause) {
  support::TestCertificates certs;
  support::RedisServer server(tls_server(certs, certs.server));
  support::RedisServer other_name(tls_server(certs, certs.other_name_server));
  const std::string right = "127.0.0.1:" + std::to_string(server.port());
  const std::string misnamed = "127.0.0.1:" + std::to_string(other_name.port());
  const redis::TlsOptions trusted{certs.ca, certs.client.cert, certs.client.key, false};
  redis::TlsOptions insecure = trusted;
  insecure.ca_file.reset();
  insecure.insecure = true;
  const redis::TlsOptions other_ca{certs.other_ca, certs.client.cert, certs.client.key, false};
  const redis::TlsOptions no_client{certs.ca, std::nullopt, std::nullopt, false};

  const struct {
    std::string url;
    redis::TlsOptions tls;
    std::string want;
  } cases[] = {
      {"rediss://" + right, trusted, ""},
      {"rediss://localhost:" + std::to_string(server.port()), trusted, ""},
      // The server sends its chain up to the root, which nothing here trusts.
      {"rediss://" + right, other_ca,
       "TLS handshake with " + right +
           " failed: certificate verify failed (self-signed certificate in certificate chain)"},
      {"rediss://" + misnamed, trusted,
       "TLS handshake with " + misnamed +
           " failed: certificate verify failed (IP address "
           "mismatch)"},
      {"rediss://localhost:" + std::to_string(other_name.port()), trusted,
       "TLS handshake with localhost:" + std::to_string(other_name.port()) +
           " failed: certificate verify failed (hostname mismatch)"},
      {"rediss://" + misnamed, insecure, ""},
      {"rediss://" + right, no_client,
       "TLS connection with " + right +
           " failed: the server requires a client certificate (tlsv13 alert certificate "
           "required)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ping_error(endpoint(c.url, c.tls)), c.want) << c.url;
}

// A file that cannot be loaded fails at connect, naming it, before any connection is made.
TEST(TlsFailure, UnloadableFilesAreNamed) {
  support::TestCertificates certs;
  const struct {
    redis::TlsOptions tls;
    std::string want;
  } cases[] = {
      {{"/nonexistent/ca.pem", std::nullopt, std::nullopt, false},
       "TLS CA file '/nonexistent/ca.pem' cannot be loaded: No such file or directory"},
      {{certs.client.key, std::nullopt, std::nullopt, false},
       "TLS CA file '" + certs.client.key + "' cannot be loaded: no certificate or crl found"},
      {{certs.ca, certs.client.cert, certs.server.key, false},
       "TLS key file '" + certs.server.key + "' does not belong to the certificate file '" +
           certs.client.cert + "'"},
      {{certs.ca, certs.client.cert, std::nullopt, false},
       "A TLS client certificate file and its key file go together: give both or neither"},
  };
  for (const auto &c : cases) {
    std::string message;
    try {
      loop::run([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        co_await Connection::connect(executor, endpoint("rediss://127.0.0.1:1", c.tls));
      }());
    } catch (const std::invalid_argument &e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.want);
  }
}

// A cluster that speaks TLS only: the node is found on the TLS port its slot map announces, and
// commands go there over TLS.
TEST(Tls, ClusterNodesOverTls) {
  support::TestCertificates certs;
  support::RedisServerOptions options =
      tls_server(certs, certs.server, {"--cluster-enabled", "yes", "--tls-cluster", "yes"});
  options.port = support::free_cluster_port();
  support::RedisServer node(options);
  const redis::TlsOptions trusted{certs.ca, certs.client.cert, certs.client.key, false};
  const std::string address = "127.0.0.1:" + std::to_string(node.port());
  const auto run = [&](const std::string &url, std::vector<std::vector<std::string>> commands) {
    return loop::run([&]() -> asio::awaitable<Reply> {
      auto c =
          co_await Connection::connect(co_await asio::this_coro::executor, endpoint(url, trusted));
      Reply last;
      for (auto &command : commands)
        last = co_await c->command(std::move(command));
      c->close();
      co_return last;
    }());
  };
  run("rediss://" + address, {{"CLUSTER", "ADDSLOTSRANGE", "0", "16383"}});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      if (run("rediss://" + address, {{"CLUSTER", "INFO"}}).str.find("cluster_state:ok") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }());
  EXPECT_EQ(
      run("rediss+cluster://" + address,
          {{"XADD", "{a}s", "*", "n", "1"}, {"XADD", "{b}s", "*", "n", "2"}, {"XLEN", "{a}s"}})
          .integer,
      1);
}

} // namespace
