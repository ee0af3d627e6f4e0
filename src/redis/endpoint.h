#pragma once

// Where a Redis server is and how to log in to it, as a URL gives it: one server
// (redis://, rediss:// for TLS), the master of a set that Sentinels watch
// (redis+sentinel://, rediss+sentinel://), or a Redis Cluster (redis+cluster://,
// rediss+cluster://).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redis {

class MasterLocator;

// How TLS connections check the server and present ourselves. Files are PEM.
struct TlsOptions {
  std::optional<std::string> ca_file;   // trusted CAs; default: the system's
  std::optional<std::string> cert_file; // client certificate, for servers that ask for one
  std::optional<std::string> key_file;  // its private key
  // Skips the certificate and server-name checks. Only for tests and trusted networks.
  bool insecure = false;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  // "host:port", IPv6 hosts in brackets.
  std::string address() const;
  bool operator==(const HostPort &) const = default;
};

struct Endpoint {
  std::string host = "localhost";
  std::uint16_t port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int db = 0;
  bool tls = false;
  TlsOptions tls_options; // when tls

  // Sentinel: the Sentinels to ask for the master named master_name, in the URL's order. When
  // there are any, host and port are where the master was last found (empty until then).
  std::vector<HostPort> sentinels;
  std::string master_name;
  // The Sentinels' own credentials, if they require any (never in the URL).
  std::optional<std::string> sentinel_user;
  std::optional<std::string> sentinel_password;
  // Shared by every connection made from copies of this endpoint, so that they follow the
  // master together; a connection makes its own when this is null.
  std::shared_ptr<MasterLocator> locator;

  // Redis Cluster: the nodes to ask for the slot map first, in the URL's order. host and port
  // are the first one's.
  std::vector<HostPort> cluster_seeds;

  bool uses_sentinel() const { return !sentinels.empty(); }
  bool uses_cluster() const { return !cluster_seeds.empty(); }
  // "host:port", as error messages name the server; under Sentinel, with the master's name
  // when no address is known yet; for a cluster, its seeds ("cluster h1:p1,h2:p2").
  std::string address() const;
};

// Parses redis://[[user]:password@]host[:port][/db], rediss://... (TLS) and
// redis+sentinel://[[user]:password@]host[:port][,host[:port]...]/MASTER_NAME[/db] (and
// rediss+sentinel://); a Sentinel's port defaults to 26379;
// redis+cluster://[[user]:password@]host[:port][,host[:port]...][/0] (and rediss+cluster://),
// whose hosts are seed nodes of the cluster (port 6379 by default), and which has database 0
// only. The credentials are those of the
// master. Throws std::invalid_argument with a clear message for anything else, which names the
// URL as masked_url() writes it. User and password may be percent-encoded; IPv6 hosts go in
// brackets. The credentials end at the last '@', so a password may hold '/' and '@' as written.
Endpoint parse_url(std::string_view url);

// The URL as every message and log line writes it: the password, everything between the first
// ':' of the credentials and their last '@', becomes "***" (redis://alice:***@host:6379/2);
// credentials without a ':' are masked whole. Any text is accepted, with or without a scheme,
// so that even a URL that parse_url() refuses is written without its secret.
std::string masked_url(std::string_view url);

} // namespace redis
