#include "app/tests/agent_standin.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "app/version_rules.h"
#include "setup/file_hash.h"
#include "base/text.h"

namespace tovi {

TauViewFactory DefaultUpgradeViewFactory = nullptr;

namespace {
std::map<std::wstring, test::StandinRelease> releases;
std::map<std::wstring, int> downloads;
std::map<UINT_PTR, TauAutoUpgrader*> pending;
}  // namespace

struct TauAutoUpgrader::Impl {
  UINT_PTR timer = 0;
  bool download = false;  // of the release checked: no version compared
  static void CALLBACK Answer(HWND, UINT, UINT_PTR id, DWORD);
  void Process(TauAutoUpgrader& a);
};

TauAutoUpgrader::TauAutoUpgrader(ui::Component* AOwner) : ui::Component(AOwner), impl_(std::make_unique<Impl>()) {}

TauAutoUpgrader::~TauAutoUpgrader() {
  if (impl_->timer) {
    KillTimer(nullptr, impl_->timer);
    pending.erase(impl_->timer);
  }
}

void TauAutoUpgrader::CheckUpdate() {
  if (impl_->timer) return;
  inUpgrade_ = true;
  auto it = releases.find(InfoFileURL);
  impl_->timer = SetTimer(nullptr, 0, it == releases.end() ? 50 : it->second.answerMs, &Impl::Answer);
  pending[impl_->timer] = this;
}

bool TauAutoUpgrader::DownloadChecked() {
  if (impl_->timer || lastOutcome_ != TauOutcome::CheckedOnly) return false;
  impl_->download = true;
  lastOutcome_ = TauOutcome::None;
  impl_->timer = SetTimer(nullptr, 0, 50, &Impl::Answer);
  pending[impl_->timer] = this;
  return true;
}

void TauAutoUpgrader::Abort() {
  if (!impl_->timer) return;
  KillTimer(nullptr, impl_->timer);
  pending.erase(impl_->timer);
  impl_->timer = 0;
  inUpgrade_ = false;
  lastOutcome_ = TauOutcome::Abandoned;
}

bool TauAutoUpgrader::Busy() const noexcept { return impl_->timer != 0; }

void TauAutoUpgrader::SetView(std::unique_ptr<updater::UpgradeView> view) { view_ = std::move(view); }

void CALLBACK TauAutoUpgrader::Impl::Answer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto it = pending.find(id);
  if (it == pending.end()) return;
  TauAutoUpgrader* a = it->second;
  pending.erase(it);
  a->impl_->timer = 0;
  a->impl_->Process(*a);
}

void TauAutoUpgrader::Impl::Process(TauAutoUpgrader& a) {
  auto finish = [&a](TauOutcome outcome, std::wstring error) {
    a.inUpgrade_ = false;
    a.lastOutcome_ = outcome;
    a.lastError_ = std::move(error);
    if (a.OnFinished) a.OnFinished(&a, outcome, a.lastError_);
  };
  const bool judged = std::exchange(download, false);
  auto it = releases.find(a.InfoFileURL);
  if (it == releases.end()) return finish(TauOutcome::InfoFileMissing, L"404");
  const test::StandinRelease& r = it->second;
  if (!judged) {
    if (r.failure != TauOutcome::None && r.failure != TauOutcome::Abandoned) return finish(r.failure, r.error);
    a.remoteVersion_ = r.version;
    a.remoteRuntimeMinimum_ = r.runtimeMinimum;
    if (a.CheckVersionOnly) return finish(TauOutcome::CheckedOnly, L"");
    auto c = CompareVersionNumbers(r.version, a.VersionNumber);
    if (!c || *c <= 0) return finish(TauOutcome::NotNewer, L"");
  }
  if (r.failure == TauOutcome::Abandoned) return finish(TauOutcome::Abandoned, L"");
  std::wstring name = r.saveAs.empty() ? ExtractFileNamePart(r.package) : r.saveAs;
  std::wstring target = a.DownloadDir + name;
  std::wstring temp = target + L".part";
  TauPackageResult result;
  result.Name = name;
  a.packageResults_.clear();
  if (r.skipped) {
    result.State = TauPackageState::Skipped;
    result.Detail = L"模拟的跳过";
  } else {
    if (!CopyFileW(r.package.c_str(), temp.c_str(), FALSE) ||
        !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return finish(TauOutcome::Failed, L"copy failed");
    }
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
    // Size and SHA-256 as the agent reports what it verified.
    std::ifstream in(std::filesystem::path(target), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto hash = NewFileSha256();
    hash->Update(data.data(), data.size());
    result.Path = target;
    result.Size = data.size();
    result.Sha256 = hash->Final();
    result.State = TauPackageState::Verified;
  }
  a.packageResults_.push_back(result);
  ++downloads[a.InfoFileURL];
  a.hasUpgraded_ = true;
  a.inUpgrade_ = false;
  a.lastOutcome_ = TauOutcome::Upgraded;
  a.lastError_.clear();
  if (a.OnEndUpgrade) a.OnEndUpgrade(&a);
  if (a.OnFinished) a.OnFinished(&a, TauOutcome::Upgraded, L"");
}

namespace test {
void SetRelease(const std::wstring& infoFileURL, const StandinRelease& release) { releases[infoFileURL] = release; }
void ClearReleases() {
  releases.clear();
  downloads.clear();
}
int Downloads(const std::wstring& infoFileURL) { return downloads[infoFileURL]; }
}  // namespace test

}  // namespace tovi
