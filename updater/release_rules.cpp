#include "updater/release_rules.h"

#include <algorithm>

namespace tovi::updater {

bool IsStale(InfoRefusal kind) {
  return kind == InfoRefusal::Expired || kind == InfoRefusal::Older || kind == InfoRefusal::BelowFloor;
}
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
    case InfoRefusal::BelowFloor: return L"below the version floor";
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
  if (expected.floor && CompareVersions(file.version, *expected.floor) < 0 &&
      !(file.downgradeFrom && CompareVersions(*file.downgradeFrom, *expected.floor) >= 0)) {
    return refuse(InfoRefusal::BelowFloor,
                  "the release's version " + file.versionText + " is below " + VersionText(*expected.floor) +
                      ", already accepted on this computer, and its file carries no signed downgrade from it "
                      "(tovi-publish pull-back)");
  }
  return {};
}

ReleaseFloor FloorFromTexts(std::string_view version, std::string_view published) {
  return {ParseVersion(version), ParseUtcTime(published)};
}

ReleaseFloor HigherFloor(const ReleaseFloor& a, const ReleaseFloor& b) {
  ReleaseFloor r = a;
  if (b.version && (!r.version || CompareVersions(*b.version, *r.version) > 0)) r.version = b.version;
  if (b.published && (!r.published || *b.published > *r.published)) r.published = b.published;
  return r;
}

ReleaseFloor FloorAfter(const ReleaseFloor& before, const InfoFile& file) {
  ReleaseFloor r;
  r.version = file.version;
  r.published = before.published && *before.published > file.published ? before.published
                                                                        : std::optional<std::int64_t>(file.published);
  return r;
}

std::string VersionText(const Version& v) {
  // At least three parts, as releases are numbered; a fourth only when set.
  std::size_t parts = v[3] != 0 ? 4 : 3;
  std::string s = std::to_string(v[0]);
  for (std::size_t i = 1; i < parts; ++i) s += "." + std::to_string(v[i]);
  return s;
}

InstallPlan PlanInstall(const InstallInput& in) {
  InstallPlan plan;
  const std::string offered = VersionText(in.browserOffered);
  if (!in.browserInstalled) {
    plan.browser = true;
    plan.why = "browser " + offered + " (none installed)";
  } else if (CompareVersions(in.browserOffered, *in.browserInstalled) != 0) {
    plan.browser = true;
    plan.why = "browser " + VersionText(*in.browserInstalled) + " -> " + offered;
  } else {
    plan.browser = in.repair;
    plan.why = "browser " + offered + (in.repair ? " installed again (repair)" : " is current");
  }
  const std::string runtimeOffered = VersionText(in.runtimeOffered);
  if (!in.runtimePresent) {
    plan.runtime = true;
    plan.why += "; runtime " + runtimeOffered + " (none installed)";
  } else if (in.runtimeInstalled) {
    plan.runtime = CompareVersions(in.runtimeOffered, *in.runtimeInstalled) != 0;
    plan.why += "; runtime " + VersionText(*in.runtimeInstalled) +
                (plan.runtime ? " -> " + runtimeOffered : std::string(" is current"));
  } else {
    // Of unknown version: kept, unless the browser names what it needs.
    plan.runtime = in.runtimeRequired.has_value();
    plan.why += "; runtime of unknown version" + (plan.runtime ? " -> " + runtimeOffered : std::string(" kept"));
  }
  if (in.runtimeRequired) {
    const std::optional<Version> after = plan.runtime ? std::optional<Version>(in.runtimeOffered) : in.runtimeInstalled;
    if (after && CompareVersions(*after, *in.runtimeRequired) < 0) {
      plan.refusal = "the browser " + offered + " needs runtime " + VersionText(*in.runtimeRequired) +
                     " or later, and the runtime would be " + VersionText(*after) +
                     " (the server offers " + runtimeOffered + "): publish a runtime that satisfies it";
      plan.browser = plan.runtime = false;
      return plan;
    }
  }
  if (plan.runtime) plan.browser = true;
  return plan;
}

}  // namespace tovi::updater
