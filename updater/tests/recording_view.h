// An UpgradeView that records what the agent shows and answers its
// questions as the test says. Each record is one line: "started 1 4",
// "file 0 tovi.zip", "finished", "closed", "connlost ...", "lostfile ...",
// "login 1", "ask 1.0.3".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "updater/upgrade_view.h"

namespace tovi::updater::testing {

class RecordingView : public UpgradeView {
 public:
  struct Answers {
    bool ask = true;
    bool skip = false;
    std::vector<Credentials> logins;  // given in turn; past the end: Cancel
    std::vector<Credentials> proxyLogins;
  };
  RecordingView(std::vector<std::string>& log, Answers answers, std::function<void()> onEach = nullptr)
      : log_(log), answers_(std::move(answers)), onEach_(std::move(onEach)) {}

  bool AskUpgrade(const std::wstring& v, const std::wstring&) override {
    Note("ask " + WideToUtf8(v));
    return answers_.ask;
  }
  void DownloadStarted(int n, std::int64_t size) override {
    Note("started " + std::to_string(n) + " " + std::to_string(size));
  }
  void FileStarted(const DownloadProgress& p) override {
    Note("file " + std::to_string(p.fileIndex) + " " + WideToUtf8(p.url.substr(p.url.rfind(L'/') + 1)));
  }
  void Progress(const DownloadProgress& p) override {
    ++progressCount;
    lastProgress = p;
    if (onEach_) onEach_();
  }
  void DownloadFinished() override { Note("finished"); }
  void DownloadClosed() override { Note("closed"); }
  void ConnectionLost(const std::wstring&, const std::wstring& reason) override {
    Note("connlost");
    lastReason = WideToUtf8(reason);
  }
  bool SkipLostFile(const std::wstring&, const std::wstring& reason) override {
    Note("lostfile");
    lastReason = WideToUtf8(reason);
    return answers_.skip;
  }
  bool RequestLogin(const std::wstring&, const std::wstring&, int attempt, Credentials& c) override {
    Note("login " + std::to_string(attempt));
    if (static_cast<std::size_t>(attempt) > answers_.logins.size()) return false;
    c = answers_.logins[static_cast<std::size_t>(attempt) - 1];
    return true;
  }

  bool RequestProxyLogin(const std::wstring& proxy, const std::wstring&, int attempt, Credentials& c) override {
    Note("proxylogin " + std::to_string(attempt) + " " + WideToUtf8(proxy));
    if (static_cast<std::size_t>(attempt) > answers_.proxyLogins.size()) return false;
    c = answers_.proxyLogins[static_cast<std::size_t>(attempt) - 1];
    return true;
  }

  int progressCount = 0;
  DownloadProgress lastProgress;
  std::string lastReason;

 private:
  void Note(std::string s) {
    log_.push_back(std::move(s));
    if (onEach_) onEach_();
  }
  std::vector<std::string>& log_;
  Answers answers_;
  std::function<void()> onEach_;
};

}  // namespace tovi::updater::testing
