#include "updater/url.h"

#include "zip/entry_name.h"

namespace tovi::updater {

namespace {

bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

bool IsPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+';
}

bool PlainPath(std::string_view path, std::string* why) {
  if (path.size() < 2 || path[0] != '/') return Fail(why, "the path is empty");
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return Fail(why, "the path has an empty segment");
    if (seg == "." || seg == "..") return Fail(why, "the path has a '.' or '..' segment");
    for (char c : seg) {
      if (!IsPlainChar(c)) return Fail(why, "the path has a character other than letters, digits and -._~+");
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string HttpsUrl::Authority() const { return port == 443 ? host : host + ":" + std::to_string(port); }

std::string HttpsUrl::Text() const { return "https://" + Authority() + path; }

std::optional<HttpsUrl> ParseHttpsUrl(std::string_view text, bool plainPath, std::string* why) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size()) {
    Fail(why, "not an https:// address");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) {
      Fail(why, "not an https:// address");
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  HttpsUrl url;
  std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.size() > 253) {
    Fail(why, "the address has no host name");
    return std::nullopt;
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      ok = true;
    }
    if (!ok) {
      Fail(why, "the host name has a character other than letters, digits, '-' and '.'");
      return std::nullopt;
    }
    url.host += c;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) {
      Fail(why, "the port is not a number from 1 to 65535");
      return std::nullopt;
    }
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') {
        Fail(why, "the port is not a number from 1 to 65535");
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
      Fail(why, "the port is not a number from 1 to 65535");
      return std::nullopt;
    }
    url.port = value;
  }
  if (plainPath) {
    if (!PlainPath(path, why)) return std::nullopt;
  } else {
    for (char c : path) {
      if (c <= ' ' || c > '~' || c == '#' || c == '\\') {
        Fail(why, "the path has a blank, control, non-ASCII, '#' or '\\' character");
        return std::nullopt;
      }
    }
  }
  url.path = std::string(path);
  return url;
}

std::optional<HttpsUrl> ResolveRedirect(const HttpsUrl& from, std::string_view location, std::string* why) {
  std::optional<HttpsUrl> to;
  if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/')) {
    to = ParseHttpsUrl("https://" + from.Authority() + std::string(location), false, why);
  } else {
    to = ParseHttpsUrl(location, false, why);
  }
  if (!to) return std::nullopt;
  if (!to->SameServer(from)) {
    Fail(why, "the redirect leads to another server");
    return std::nullopt;
  }
  return to;
}

std::string LastSegment(std::string_view path) {
  std::size_t end = path.find_first_of("?#");
  path = path.substr(0, end);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.back() == '.' || zip::IsReservedDeviceName(name)) return false;
  std::string_view suffix = zip::kTempSuffix;
  return !(name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix);
}

}  // namespace tovi::updater
