#pragma once

// Where a Redis server is and how to log in to it, as a redis:// URL gives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace redis {

struct Endpoint {
  std::string host = "localhost";
  std::uint16_t port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int db = 0;

  // "host:port", as error messages name the server.
  std::string address() const;
};

// Parses redis://[[user]:password@]host[:port][/db]. Throws std::invalid_argument with a clear
// message for anything else, which names the URL as masked_url() writes it. User and password
// may be percent-encoded; IPv6 hosts go in brackets. The credentials end at the last '@', so a
// password may hold '/' and '@' as written.
Endpoint parse_url(std::string_view url);

// The URL as every message and log line writes it: the password, everything between the first
// ':' of the credentials and their last '@', becomes "***" (redis://alice:***@host:6379/2);
// credentials without a ':' are masked whole. Any text is accepted, with or without a scheme,
// so that even a URL that parse_url() refuses is written without its secret.
std::string masked_url(std::string_view url);

} // namespace redis
