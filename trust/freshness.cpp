#include "trust/freshness.h"

#include <algorithm>

#include "trust/signed_text.h"
#include "updater/release_rules.h"
#include "updater/url.h"

namespace tovi::trust {

using detail::AtLine;
using detail::Fields;
using detail::LowerHex;

namespace {

FreshnessParse Refuse(int line, std::string_view why) { return {std::nullopt, AtLine(line, why)}; }

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsFreshPath(std::string_view path) {
  if (path.size() <= 4 || path.size() > 200 || !SameFolded(path.substr(path.size() - 4), ".inf")) return false;
  std::size_t slash = path.find('/');
  if (slash != std::string_view::npos && path.find('/', slash + 1) != std::string_view::npos) return false;
  auto plain = [](std::string_view part) {
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '+'))
        return false;
    return part != "." && part != ".." && updater::IsPlainFileName(part);
  };
  return slash == std::string_view::npos ? plain(path) : plain(path.substr(0, slash)) && plain(path.substr(slash + 1));
}

FreshnessParse ParseFreshness(std::string_view bytes) {
  std::string why;
  auto text = detail::SplitSigned(bytes, kMaxFreshnessSize, why);
  if (!text) return Refuse(0, why);
  Freshness f;
  f.signedLength = text->signedLength;
  f.signature = text->signature;
  const auto& lines = text->lines;
  std::size_t at = 0;
  auto next = [&](const char* key) -> const detail::Line* {
    return at < lines.size() && lines[at].key == key ? &lines[at++] : nullptr;
  };
  auto number = [&] { return at < lines.size() ? lines[at].number : 0; };
  // Format 1 named plain file names only; 2 names paths below the product's
  // folder.
  const detail::Line* l = next("tovi-fresh");
  if (!l || (l->value != "1" && l->value != "2")) return Refuse(1, "the first line must be \"tovi-fresh: 2\"");
  const bool paths = l->value == "2";
  if (!(l = next("key")) || !LowerHex(l->value, 16) || !updater::DecodeHex(l->value, f.keyId))
    return Refuse(number(), "key must follow, the signing key's id (16 lower-case hex digits)");
  for (auto [key, time, textOut] : {std::tuple{"published", &f.published, &f.publishedText},
                                    std::tuple{"expires", &f.expires, &f.expiresText}}) {
    std::optional<std::int64_t> t;
    if (!(l = next(key)) || !(t = updater::ParseUtcTime(l->value)))
      return Refuse(number(), std::string(key) + " must follow, a UTC time like 2026-12-17T14:05:00Z");
    *time = *t;
    *textOut = std::string(l->value);
  }
  if (f.expires <= f.published) return Refuse(l->number, "expires is not after published");
  if (!(l = next("keys")) || !LowerHex(l->value, 64) || !updater::DecodeHex(l->value, f.keyList))
    return Refuse(number(), "keys must follow, the key list's SHA-256 (64 lower-case hex digits)");
  while ((l = next("file"))) {
    std::vector<std::string_view> parts;
    FreshFile file;
    if (!Fields(l->value, 2, parts) || !IsFreshPath(parts[0]) ||
        (!paths && parts[0].find('/') != std::string_view::npos) || !LowerHex(parts[1], 64) ||
        !updater::DecodeHex(parts[1], file.sha256))
      return Refuse(l->number, paths ? "a file line is \"[FOLDER/]NAME.inf SHA256\", the path relative to the "
                                       "product's folder"
                                     : "a file line is \"NAME.inf SHA256\"");
    if (f.files.size() == kMaxFreshFiles) return Refuse(l->number, "more than 128 files");
    for (const FreshFile& other : f.files)
      if (SameFolded(other.name, parts[0])) return Refuse(l->number, "a file is named twice");
    file.name = std::string(parts[0]);
    f.files.push_back(std::move(file));
  }
  if (f.files.empty()) return Refuse(number(), "at least one file line must follow keys");
  if (at != lines.size()) return Refuse(number(), "\"" + std::string(lines[at].key) + "\" is unknown or out of order");
  return {std::move(f), {}};
}

FreshnessVerdict JudgeFreshness(std::string_view bytes, const KeyList& list, const Sha256Digest& keyListSha256,
                                std::int64_t now, const Crypto& crypto) {
  FreshnessVerdict v;
  auto refuse = [&v](FreshnessRefusal kind, std::string why) {
    v.kind = kind;
    v.why = "the freshness file is refused: " + why;
    return v;
  };
  FreshnessParse parsed = ParseFreshness(bytes);
  if (!parsed.file) return refuse(FreshnessRefusal::Malformed, parsed.error);
  const Freshness& f = *parsed.file;
  const ListedKey& key = list.freshness;
  if (!(f.keyId == key.key.id))
    return refuse(FreshnessRefusal::WrongKey, "it is signed with key " + IdText(f.keyId) +
                                                  ", not with the key list's freshness key " + IdText(key.key.id));
  if (now >= key.expires)
    return refuse(FreshnessRefusal::WrongKey, "the freshness key " + IdText(key.key.id) + " expired on " +
                                                  key.expiresText + " (UTC)");
  if (!crypto.verify(bytes.substr(0, f.signedLength), f.signature, key.key.key))
    return refuse(FreshnessRefusal::BadSignature, "its signature does not match the freshness key");
  if (now >= f.expires)
    return refuse(FreshnessRefusal::Stale, "it expired on " + f.expiresText +
                                               " (UTC): the publishing host has not run tovi-publish refresh");
  if (f.published > now + updater::kPublishedSkewSeconds)
    return refuse(FreshnessRefusal::FromFuture, "it is published on " + f.publishedText +
                                                    " (UTC), after this computer's time: check the computer's clock");
  if (!(f.keyList == keyListSha256))
    return refuse(FreshnessRefusal::Stale, "it names another key list than the one served");
  v.file = std::move(parsed.file);
  return v;
}

std::string NotNamedWhy(const Freshness& fresh, std::string_view name, const Sha256Digest& sha256) {
  if (!IsFreshPath(name)) return "the information file's address " + std::string(name) + " is not a path the freshness file can name";
  auto it = std::find_if(fresh.files.begin(), fresh.files.end(),
                         [&](const FreshFile& f) { return SameFolded(f.name, name); });
  if (it == fresh.files.end()) return "the freshness file does not name " + std::string(name);
  if (!(it->sha256 == sha256))
    return "the freshness file names another " + std::string(name) + " than the one served (published " +
           fresh.publishedText + ")";
  return {};
}

}  // namespace tovi::trust
