#include "trust/key_list.h"

#include <algorithm>

#include "trust/signed_text.h"
#include "updater/release_rules.h"

namespace tovi::trust {

using detail::AtLine;
using detail::Fields;
using detail::Line;
using detail::LowerHex;

namespace {

bool ParseId(std::string_view text, KeyId& id) { return LowerHex(text, 16) && updater::DecodeHex(text, id); }
bool ParseXy(std::string_view text, P256PublicKey& key) { return LowerHex(text, 128) && updater::DecodeHex(text, key); }

// The lines in their fixed order; `Take` consumes the next one if it has
// that key.
class Cursor {
 public:
  explicit Cursor(const std::vector<Line>& lines) : lines_(lines) {}
  const Line* Take(std::string_view key) {
    if (at_ < lines_.size() && lines_[at_].key == key) return &lines_[at_++];
    return nullptr;
  }
  bool Done() const { return at_ == lines_.size(); }
  int Number() const { return at_ < lines_.size() ? lines_[at_].number : 0; }
  std::string_view Key() const { return at_ < lines_.size() ? lines_[at_].key : std::string_view(); }

 private:
  const std::vector<Line>& lines_;
  std::size_t at_ = 0;
};

std::optional<ListedKey> ParseListed(std::string_view value, std::string& why) {
  std::vector<std::string_view> f;
  ListedKey k;
  if (!Fields(value, 3, f) || !ParseId(f[0], k.key.id) || !ParseXy(f[2], k.key.key)) {
    why = "a key line is \"ID EXPIRES X||Y\" (16 and 128 lower-case hex digits)";
    return std::nullopt;
  }
  auto t = updater::ParseUtcTime(f[1]);
  if (!t) {
    why = "a key's expiry is not a UTC time like 2027-12-17T14:05:00Z";
    return std::nullopt;
  }
  k.expires = *t;
  k.expiresText = std::string(f[1]);
  return k;
}

KeyListParse Refuse(int line, std::string_view why) { return {std::nullopt, AtLine(line, why)}; }

}  // namespace

std::string IdText(const KeyId& id) { return updater::EncodeHex(id.data(), id.size()); }

std::optional<Key> MakeKey(const P256PublicKey& xy, const Crypto& crypto) {
  auto digest = crypto.sha256(std::string_view(reinterpret_cast<const char*>(xy.data()), xy.size()));
  if (!digest) return std::nullopt;
  return Key{updater::KeyIdFromDigest(*digest), xy};
}

KeyListParse ParseKeyList(std::string_view bytes) {
  std::string why;
  auto text = detail::SplitSigned(bytes, kMaxKeyListSize, why);
  if (!text) return Refuse(0, why);
  KeyList list;
  list.signedLength = text->signedLength;
  list.signature = text->signature;
  Cursor c(text->lines);
  const Line* l = c.Take("tovi-keys");
  if (!l || l->value != "1") return Refuse(1, "the first line must be \"tovi-keys: 1\"");
  if (!(l = c.Take("root")) || !ParseId(l->value, list.rootId))
    return Refuse(c.Number(), "root must follow, the signing root's id (16 lower-case hex digits)");
  for (auto [key, time, textOut] : {std::tuple{"published", &list.published, &list.publishedText},
                                    std::tuple{"expires", &list.expires, &list.expiresText}}) {
    std::optional<std::int64_t> t;
    if (!(l = c.Take(key)) || !(t = updater::ParseUtcTime(l->value)))
      return Refuse(c.Number(), std::string(key) + " must follow, a UTC time like 2026-12-17T14:05:00Z");
    *time = *t;
    *textOut = std::string(l->value);
  }
  if (list.expires <= list.published) return Refuse(l->number, "expires is not after published");
  while ((l = c.Take("release"))) {
    if (list.release.size() == kMaxReleaseKeys) return Refuse(l->number, "more than 16 release keys");
    auto k = ParseListed(l->value, why);
    if (!k) return Refuse(l->number, why);
    list.release.push_back(*k);
  }
  if (list.release.empty()) return Refuse(c.Number(), "at least one release line must follow expires");
  if (!(l = c.Take("freshness"))) return Refuse(c.Number(), "one freshness line must follow the release lines");
  auto fresh = ParseListed(l->value, why);
  if (!fresh) return Refuse(l->number, why);
  list.freshness = *fresh;
  while ((l = c.Take("revoked"))) {
    KeyId id{};
    if (!ParseId(l->value, id)) return Refuse(l->number, "a revoked line names a key id (16 lower-case hex digits)");
    if (list.revoked.size() == kMaxRevoked) return Refuse(l->number, "more than 64 revoked keys");
    list.revoked.push_back(id);
  }
  if ((l = c.Take("next-root"))) {
    std::vector<std::string_view> f;
    Key next;
    if (!Fields(l->value, 2, f) || !ParseId(f[0], next.id) || !ParseXy(f[1], next.key))
      return Refuse(l->number, "a next-root line is \"ID X||Y\"");
    if (next.id == list.rootId) return Refuse(l->number, "the next root is the root that signs");
    list.nextRoot = next;
  }
  if (!c.Done()) return Refuse(c.Number(), "\"" + std::string(c.Key()) + "\" is unknown or out of order");

  // One role per key, and a revoked key is not listed.
  std::vector<KeyId> ids;
  for (const ListedKey& k : list.release) ids.push_back(k.key.id);
  ids.push_back(list.freshness.key.id);
  std::vector<KeyId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return Refuse(0, "a key is listed twice (a freshness key is not also a release key)");
  for (const KeyId& r : list.revoked)
    if (std::find(ids.begin(), ids.end(), r) != ids.end())
      return Refuse(0, "key " + IdText(r) + " is both listed and revoked");
  return {std::move(list), {}};
}

const char* KeyListRefusalName(KeyListRefusal kind) {
  switch (kind) {
    case KeyListRefusal::None: return "none";
    case KeyListRefusal::Malformed: return "malformed";
    case KeyListRefusal::UnknownRoot: return "unknown root";
    case KeyListRefusal::RetiredRoot: return "retired root";
    case KeyListRefusal::BadSignature: return "bad signature";
    case KeyListRefusal::Expired: return "expired";
    case KeyListRefusal::Older: return "older than accepted";
    case KeyListRefusal::FromFuture: return "published in the future";
  }
  return "?";
}

KeyListVerdict JudgeKeyList(std::string_view bytes, const std::vector<Key>& buildRoots, const KeyListState& state,
                            std::int64_t now, const Crypto& crypto) {
  KeyListVerdict v;
  auto refuse = [&v](KeyListRefusal kind, std::string why) {
    v.kind = kind;
    v.why = "the key list is refused: " + why;
    v.list.reset();
    return v;
  };
  KeyListParse parsed = ParseKeyList(bytes);
  if (!parsed.list) return refuse(KeyListRefusal::Malformed, parsed.error);
  const KeyList& list = *parsed.list;

  // The signer: a root of the build or one learned, unless a later root
  // retired it.
  std::vector<Key> roots = buildRoots;
  for (const std::optional<Key>* learned : {&state.root, &state.next})
    if (*learned) roots.push_back(**learned);
  const std::string signer = IdText(list.rootId);
  if (std::find(state.retired.begin(), state.retired.end(), list.rootId) != state.retired.end())
    return refuse(KeyListRefusal::RetiredRoot, "it is signed with root " + signer + ", which a later root replaced");
  auto root = std::find_if(roots.begin(), roots.end(), [&](const Key& k) { return k.id == list.rootId; });
  if (root == roots.end())
    return refuse(KeyListRefusal::UnknownRoot, "it is signed with root " + signer + ", which this program does not trust");
  if (!crypto.verify(bytes.substr(0, list.signedLength), list.signature, root->key))
    return refuse(KeyListRefusal::BadSignature, "its signature does not match root " + signer);

  // Each key's id is its hash, so that an id names one key only.
  std::vector<const Key*> keys;
  for (const ListedKey& k : list.release) keys.push_back(&k.key);
  keys.push_back(&list.freshness.key);
  if (list.nextRoot) keys.push_back(&*list.nextRoot);
  for (const Key* k : keys) {
    auto made = MakeKey(k->key, crypto);
    if (!made || made->id != k->id)
      return refuse(KeyListRefusal::Malformed, "key " + IdText(k->id) + " is not the id of the key it names");
  }

  if (now >= list.expires)
    return refuse(KeyListRefusal::Expired, "it expired on " + list.expiresText +
                                               " (UTC): the administrator must sign a new one with the root key");
  if (list.published > now + updater::kPublishedSkewSeconds)
    return refuse(KeyListRefusal::FromFuture, "it is published on " + list.publishedText +
                                                  " (UTC), after this computer's time: check the computer's clock");
  if (state.published && list.published < *state.published)
    return refuse(KeyListRefusal::Older, "it was published on " + list.publishedText + " (UTC), before the one " +
                                             "already accepted (" + updater::FormatUtcTime(*state.published) +
                                             "): a replayed copy");

  v.state = state;
  v.state.published = list.published;
  if (state.root && !(state.root->id == root->id)) {
    // A new root took over: the one it replaces signs nothing more here.
    if (std::find(v.state.retired.begin(), v.state.retired.end(), state.root->id) == v.state.retired.end())
      v.state.retired.push_back(state.root->id);
    if (v.state.retired.size() > kMaxRetiredRoots) v.state.retired.erase(v.state.retired.begin());
  }
  v.state.root = *root;
  v.state.next = list.nextRoot;
  v.list = std::move(parsed.list);
  return v;
}

ReleaseKeyVerdict ReleaseKeyFor(const KeyList& list, const KeyId& id, std::int64_t now) {
  ReleaseKeyVerdict v;
  const std::string name = IdText(id);
  if (std::find(list.revoked.begin(), list.revoked.end(), id) != list.revoked.end()) {
    v.use = KeyUse::Revoked;
    v.why = "it is signed with release key " + name + ", which the key list revokes";
    return v;
  }
  auto k = std::find_if(list.release.begin(), list.release.end(), [&](const ListedKey& l) { return l.key.id == id; });
  if (k == list.release.end()) {
    v.use = KeyUse::Unlisted;
    v.why = "it is signed with key " + name + ", which the key list does not name as a release key";
    return v;
  }
  if (now >= k->expires) {
    v.use = KeyUse::Expired;
    v.why = "it is signed with release key " + name + ", which expired on " + k->expiresText + " (UTC)";
    return v;
  }
  v.use = KeyUse::Trusted;
  v.key = &*k;
  return v;
}

// "published=T root=ID:XY next=ID:XY retired=ID,ID", each part optional.
std::string FormatKeyListState(const KeyListState& s) {
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  auto key = [](const Key& k) { return IdText(k.id) + ":" + updater::EncodeHex(k.key.data(), k.key.size()); };
  if (s.published) add("published=" + updater::FormatUtcTime(*s.published));
  if (s.root) add("root=" + key(*s.root));
  if (s.next) add("next=" + key(*s.next));
  if (!s.retired.empty()) {
    std::string ids;
    for (const KeyId& id : s.retired) ids += (ids.empty() ? "" : ",") + IdText(id);
    add("retired=" + ids);
  }
  return out;
}

std::optional<KeyListState> ParseKeyListState(std::string_view text) {
  KeyListState s;
  if (text.empty()) return s;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t space = text.find(' ', start);
    parts.push_back(text.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  auto key = [](std::string_view v, std::optional<Key>& out) {
    Key k;
    if (v.size() != 16 + 1 + 128 || v[16] != ':' || !ParseId(v.substr(0, 16), k.id) || !ParseXy(v.substr(17), k.key))
      return false;
    out = k;
    return true;
  };
  std::size_t order = 0;
  for (std::string_view p : parts) {
    std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = p.substr(0, eq), value = p.substr(eq + 1);
    static const char* const kOrder[] = {"published", "root", "next", "retired"};
    std::size_t at = std::find(std::begin(kOrder), std::end(kOrder), name) - std::begin(kOrder);
    if (at == 4 || at < order) return std::nullopt;
    order = at + 1;
    if (name == "published") {
      if (!(s.published = updater::ParseUtcTime(value))) return std::nullopt;
    } else if (name == "root" || name == "next") {
      if (!key(value, name == "root" ? s.root : s.next)) return std::nullopt;
    } else {
      for (std::size_t i = 0; i <= value.size(); i += 17) {
        KeyId id{};
        if (!ParseId(value.substr(i, 16), id) || (i + 16 < value.size() && value[i + 16] != ',')) return std::nullopt;
        s.retired.push_back(id);
        if (s.retired.size() > kMaxRetiredRoots) return std::nullopt;
      }
    }
  }
  return s;
}

}  // namespace tovi::trust
