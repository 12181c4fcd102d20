#include "updater/folder_source.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "updater/url.h"

namespace tovi::updater {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::wstring& text) {
#ifdef _WIN32
  return fs::path(text);
#else
  return fs::u8path(WideToUtf8(text));
#endif
}

class FolderConnection : public Connection {
 public:
  explicit FolderConnection(fs::path folder) : folder_(std::move(folder)) {}

  NetStatus Open(const HttpsUrl& url, std::int64_t from, const std::string&, const Credentials*, const Credentials*,
                 HttpResponse& response, std::wstring& detail) override {
    if (cancelled_) return NetStatus::Cancelled;
    in_ = std::ifstream();
    response = HttpResponse{};
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) {
      detail = L"the source folder cannot be read: " + folder_.wstring();
      return NetStatus::Unreachable;
    }
    // The address's file name only: nothing outside the folder is reachable.
    std::string name = LastSegment(url.path);
    fs::path file = folder_ / fs::u8path(name);
    if (name.empty() || !IsPlainFileName(name) || !fs::is_regular_file(file, ec)) {
      response.status = 404;
      return NetStatus::Ok;
    }
    std::int64_t size = static_cast<std::int64_t>(fs::file_size(file, ec));
    in_.open(file, std::ios::binary);
    if (ec || !in_) {
      detail = L"cannot be read: " + file.wstring();
      return NetStatus::Unreachable;
    }
    if (from > 0 && from < size) {
      in_.seekg(from);
      response.status = 206;
      response.rangeFirst = from;
      response.rangeTotal = size;
      response.contentLength = size - from;
    } else {
      response.status = 200;
      response.contentLength = size;
    }
    return NetStatus::Ok;
  }

  NetStatus Read(char* buffer, std::size_t size, std::size_t& got, std::wstring& detail) override {
    got = 0;
    if (cancelled_) return NetStatus::Cancelled;
    in_.read(buffer, static_cast<std::streamsize>(size));
    got = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) {
      detail = L"the source folder's file could not be read";
      return NetStatus::Broken;
    }
    return NetStatus::Ok;
  }

  void Cancel() override { cancelled_ = true; }

 private:
  fs::path folder_;
  std::ifstream in_;
  std::atomic<bool> cancelled_{false};
};

class FolderPlatform : public Platform {
 public:
  FolderPlatform(std::shared_ptr<Platform> base, fs::path folder) : base_(std::move(base)), folder_(std::move(folder)) {}
  std::unique_ptr<Dispatcher> NewDispatcher() override { return base_->NewDispatcher(); }
  std::unique_ptr<Connection> NewConnection(bool) override { return std::make_unique<FolderConnection>(folder_); }
  std::unique_ptr<Sha256> NewSha256() override { return base_->NewSha256(); }
  bool VerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) override {
    return base_->VerifyP256(message, signature, key);
  }
  std::unique_ptr<PackageFile> CreatePackageFile(const std::wstring& folder, const std::wstring& name,
                                                 std::wstring& detail) override {
    return base_->CreatePackageFile(folder, name, detail);
  }
  std::wstring PackagePath(const std::wstring& folder, const std::wstring& name) override {
    return base_->PackagePath(folder, name);
  }
  bool RemoveFile(const std::wstring& path) override { return base_->RemoveFile(path); }
  void SetCurrentThreadPriority(WorkerPriority priority) override { base_->SetCurrentThreadPriority(priority); }
  std::wstring ProgramFolder() override { return base_->ProgramFolder(); }

 private:
  std::shared_ptr<Platform> base_;
  fs::path folder_;
};

}  // namespace

std::shared_ptr<Platform> FolderSourcePlatform(std::shared_ptr<Platform> base, const std::wstring& folder) {
  return std::make_shared<FolderPlatform>(std::move(base), PathOf(folder));
}

}  // namespace tovi::updater
