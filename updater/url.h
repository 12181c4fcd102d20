// The addresses the agent accepts: https only, a plain host name, an optional
// port and a path of plain segments. Everything a server hands over (package
// addresses, redirect targets) is judged here before it is used.
// Portable: no Windows headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::updater {

struct HttpsUrl {
  std::string host;  // lower case
  int port = 443;
  std::string path;  // from the first '/', query included when allowed

  std::string Text() const;  // https://host[:port]path
  // host[:port] as the server is named in messages.
  std::string Authority() const;
  bool SameServer(const HttpsUrl& other) const noexcept { return host == other.host && port == other.port; }
};

// An absolute https:// address. With `plainPath`, the path must be made of
// plain segments (letters, digits and -._~+ only; no empty, "." or ".."
// segment, no escapes, query or fragment) and must not end in '/'; this is
// what a package address must be. Without it (the configured information
// file address) any printable ASCII path without '#' is taken. `why` says
// what is wrong.
std::optional<HttpsUrl> ParseHttpsUrl(std::string_view text, bool plainPath, std::string* why = nullptr);

// A redirect's Location judged against the address that answered: absolute
// https on the same server, or a path on it. Anything else (plain http,
// another host or port, a scheme-relative "//host") is refused.
std::optional<HttpsUrl> ResolveRedirect(const HttpsUrl& from, std::string_view location, std::string* why = nullptr);

// The last path segment: the name a package is saved under.
std::string LastSegment(std::string_view path);

// Whether a segment can be used as a file name on Windows as it stands: not
// a device name (CON, nul.txt, ...), no trailing dot, not the ending of the
// agent's own temporary files.
bool IsPlainFileName(std::string_view name);

}  // namespace tovi::updater
