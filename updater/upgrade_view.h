// What an update agent shows a person, as the agent sees it: the download
// window, the questions and the login. The agent calls every member on the
// UI thread; the windows layer implements it, tests record it. Portable: no
// Windows headers.
#pragma once

#include <cstdint>
#include <string>

#include "updater/secret.h"

namespace tovi::updater {

struct DownloadProgress {
  std::wstring url;             // the file being fetched
  int fileIndex = 0;            // 0-based, of fileCount
  int fileCount = 0;
  std::int64_t fileDone = 0;    // bytes of this file so far
  std::int64_t fileSize = 0;    // from the information file
  std::int64_t allDone = 0;     // bytes of every file so far
  std::int64_t allSize = 0;
  double elapsedSeconds = 0;    // since the first package byte was asked for
};

struct Credentials {
  std::wstring user;
  Secret password;  // lives only in memory, never written or shown, wiped when freed
};

class UpgradeView {
 public:
  virtual ~UpgradeView() = default;

  // mAskUpgrade: before anything is downloaded. False declines (abandoned).
  virtual bool AskUpgrade(const std::wstring& remoteVersion, const std::wstring& releaseNotes) = 0;

  // The download window opens, shows each file and its progress (at most a
  // few times a second), and closes: Finished when the last package is in
  // (before the end event), Closed when the upgrade ends any other way.
  virtual void DownloadStarted(int fileCount, std::int64_t allSize) = 0;
  virtual void FileStarted(const DownloadProgress& progress) = 0;
  virtual void Progress(const DownloadProgress& progress) = 0;
  virtual void DownloadFinished() = 0;
  virtual void DownloadClosed() = 0;

  // mConnLost: the connection stayed lost after the agent's resumes; the
  // transfer is given up.
  virtual void ConnectionLost(const std::wstring& url, const std::wstring& reason) = 0;
  // mLostFile: a package that cannot be had. True skips it and goes on.
  virtual bool SkipLostFile(const std::wstring& url, const std::wstring& reason) = 0;
  // mPasswordRequest: the server asks for a login. True retries with
  // `credentials` filled in; `attempt` counts from 1.
  virtual bool RequestLogin(const std::wstring& url, const std::wstring& realm, int attempt,
                            Credentials& credentials) = 0;
  // mPasswordRequest: the proxy between the agent and the server asks for a
  // login (407); `proxy` is its address as far as known. As RequestLogin.
  virtual bool RequestProxyLogin(const std::wstring& proxy, const std::wstring& realm, int attempt,
                                 Credentials& credentials) = 0;
};

}  // namespace tovi::updater
