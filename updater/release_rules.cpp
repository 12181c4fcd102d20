#include "updater/release_rules.h"

#include <algorithm>

namespace tovi::updater {

bool IsStale(InfoRefusal kind) { return kind == InfoRefusal::Expired || kind == InfoRefusal::Older; }
bool IsNotFresh(InfoRefusal kind) { return kind == InfoRefusal::NotFresh; }

const wchar_t* InfoRefusalName(InfoRefusal kind) {
  switch (kind) {
    case InfoRefusal::None: return L"none";
    case InfoRefusal::Malformed: return L"malformed";
    case InfoRefusal::Unstamped: return L"unstamped";
    case InfoRefusal::UnknownKey: return L"unknown key";
    case InfoRefusal::BadSignature: return L"bad signature";
    case InfoRefusal::WrongPackage: return L"wrong package";
    case InfoRefusal::Expired: return L"expired";
    case InfoRefusal::Older: return L"older than accepted";
    case InfoRefusal::FromFuture: return L"published in the future";
    case InfoRefusal::KeyListRefused: return L"key list refused";
    case InfoRefusal::KeyNotListed: return L"key not listed";
    case InfoRefusal::NotFresh: return L"the server's releases are stale";
  }
  return L"?";
}

const TrustedKey* FindKey(const std::vector<TrustedKey>& keys, const KeyId& id) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.id == id; });
  return it == keys.end() ? nullptr : &*it;
}

KeyId KeyIdFromDigest(const Sha256Digest& sha256) {
  KeyId id{};
  std::copy_n(sha256.begin(), id.size(), id.begin());
  return id;
}

ReleaseVerdict JudgeRelease(const InfoFile& file, const ReleaseExpectation& expected, std::int64_t now) {
  auto refuse = [](InfoRefusal kind, std::string why) { return ReleaseVerdict{kind, std::move(why)}; };
  if (file.format < 2) {
    return refuse(InfoRefusal::Unstamped,
                  "the information file has no publication time (format 1): republish it with this tovi-publish");
  }
  if (file.forProduct != expected.product || file.forPackage != expected.package) {
    return refuse(InfoRefusal::WrongPackage, "the information file is for \"" + file.forProduct + " " +
                                                 file.forPackage + "\", not \"" + expected.product + " " +
                                                 expected.package + "\"");
  }
  if (now >= file.expires) {
    return refuse(InfoRefusal::Expired, "the release expired on " + file.expiresText +
                                            " (UTC): the administrator must renew it (tovi-publish renew)");
  }
  if (file.published > now + kPublishedSkewSeconds) {
    return refuse(InfoRefusal::FromFuture, "the release is published on " + file.publishedText +
                                               " (UTC), after this computer's time " + FormatUtcTime(now) +
                                               ": check the computer's clock");
  }
  if (expected.newestAccepted && file.published < *expected.newestAccepted) {
    return refuse(InfoRefusal::Older, "the release was published on " + file.publishedText +
                                          " (UTC), before the one already accepted (" +
                                          FormatUtcTime(*expected.newestAccepted) + "): a replayed copy");
  }
  return {};
}

}  // namespace tovi::updater
