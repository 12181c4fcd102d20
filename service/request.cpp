#include "service/request.h"

#include <vector>

#include "base/text.h"

namespace tovi::service {

namespace {

bool IsVersion(std::string_view v) {
  if (v.empty()) return false;
  int parts = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t dot = v.find('.', from);
    std::string_view part = v.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (part.empty() || part.size() > 9) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  for (;;) {
    std::size_t space = line.find(' ', from);
    fields.push_back(line.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
    if (space == std::string_view::npos) return fields;
    from = space + 1;
  }
}

bool ParseInt(std::string_view s, int low, int high, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  out = n;
  return true;
}

}  // namespace

std::string RequestText(const UpgradeRequest& request) {
  std::string text = "upgrade";
  if (!request.browserVersion.empty()) text += " tovi=" + WideToUtf8(request.browserVersion);
  if (!request.runtimeVersion.empty()) text += " bin=" + WideToUtf8(request.runtimeVersion);
  return text + "\n";
}

std::optional<UpgradeRequest> ParseRequest(std::string_view text, std::string& error) {
  error.clear();
  if (text.size() > kMaxRequestBytes) {
    error = "longer than " + std::to_string(kMaxRequestBytes) + " bytes";
    return std::nullopt;
  }
  if (text.empty() || text.back() != '\n') {
    error = "not one line ended by a line feed";
    return std::nullopt;
  }
  std::string_view line = text.substr(0, text.size() - 1);
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    const bool allowed = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '=' || b == ' ';
    if (!allowed) {
      error = "a byte no request holds (0x" + std::string(1, "0123456789abcdef"[b >> 4]) +
              std::string(1, "0123456789abcdef"[b & 15]) + ")";
      return std::nullopt;
    }
  }
  std::vector<std::string_view> fields = Fields(line);
  if (fields[0] != "upgrade") {
    error = "not an upgrade request";
    return std::nullopt;
  }
  UpgradeRequest request;
  bool haveBrowser = false, haveRuntime = false;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    std::size_t eq = f.find('=');
    std::string_view key = f.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : f.substr(eq + 1);
    bool* seen = key == "tovi" ? &haveBrowser : key == "bin" ? &haveRuntime : nullptr;
    if (!seen || eq == std::string_view::npos) {
      error = "an unknown field";
      return std::nullopt;
    }
    if (*seen) {
      error = "a field given twice";
      return std::nullopt;
    }
    if (!IsVersion(value)) {
      error = "a hint that is no version";
      return std::nullopt;
    }
    *seen = true;
    (key == "tovi" ? request.browserVersion : request.runtimeVersion) = Utf8ToWide(value);
  }
  return request;
}

std::wstring HintOrEmpty(std::wstring_view hint) {
  std::string ascii;
  for (wchar_t c : hint) {
    if (c > 0x7e) return {};
    ascii.push_back(static_cast<char>(c));
  }
  return IsVersion(ascii) ? std::wstring(hint) : std::wstring();
}

std::string ReplyLine(const Reply& reply) {
  // A text never breaks the line it travels in.
  std::string text = WideToUtf8(reply.text);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  switch (reply.kind) {
    case ReplyKind::Step: return "step " + text + "\n";
    case ReplyKind::Percent: return "percent " + std::to_string(reply.number) + "\n";
    case ReplyKind::End: return "end " + std::to_string(reply.number) + "\n";
    case ReplyKind::Busy: return "busy\n";
    case ReplyKind::Refused: return "refused " + text + "\n";
  }
  return {};
}

std::optional<Reply> ParseReply(std::string_view line) {
  Reply r;
  std::size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (word == "step" || word == "refused") {
    r.kind = word == "step" ? ReplyKind::Step : ReplyKind::Refused;
    r.text = Utf8ToWide(rest);
    return r;
  }
  if (word == "busy" && space == std::string_view::npos) {
    r.kind = ReplyKind::Busy;
    return r;
  }
  if (word == "percent" && ParseInt(rest, 0, 100, r.number)) {
    r.kind = ReplyKind::Percent;
    return r;
  }
  if (word == "end" && ParseInt(rest, 0, 255, r.number)) {
    r.kind = ReplyKind::End;
    return r;
  }
  return std::nullopt;
}

}  // namespace tovi::service
