// The agent's system parts on Windows, and its constructor that uses them.
#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "base/win/program_path.h"
#include "base/win/scoped.h"
#include "updater/auAutoUpgrader.h"
#include "updater/win/system_platform.h"
#include "zip/entry_name.h"

namespace tovi {

namespace updater {

namespace {

constexpr UINT kRunPosted = WM_APP + 1;

// A message-only window on the UI thread: each posted function is one
// message, so it runs only while that thread processes messages (its own
// loop or any modal one).
class WindowDispatcher : public Dispatcher {
 public:
  WindowDispatcher() {
    static const ATOM cls = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowDispatcher::Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"ToviAgentQueue";
      return RegisterClassExW(&wc);
    }();
    hwnd_ = CreateWindowExW(0, MAKEINTATOM(cls), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                            nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~WindowDispatcher() override {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
    PostMessageW(hwnd_, kRunPosted, 0, 0);
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunPosted) {
      auto* self = reinterpret_cast<WindowDispatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (self) self->RunOne();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  void RunOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }

  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Written under "<name>.<hex>.tovi-part", hidden and temporary from the
// start, and moved over "<name>" only by Commit.
class WinPackageFile : public PackageFile {
 public:
  WinPackageFile(std::wstring target, std::wstring temp, win::ScopedHandle file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}
  ~WinPackageFile() override {
    if (!committed_) {
      file_.Reset();
      DeleteFileW(temp_.c_str());
    }
  }
  bool Write(const char* data, std::size_t size, std::wstring& detail) override {
    while (size > 0) {
      DWORD n = 0, chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      if (!WriteFile(file_.Get(), data, chunk, &n, nullptr)) return Fail(detail);
      data += n;
      size -= n;
    }
    return true;
  }
  bool Restart(std::wstring& detail) override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file_.Get())) return Fail(detail);
    return true;
  }
  bool Commit(std::wstring& detail) override {
    // A read-only file of that name would refuse the move.
    DWORD old = GetFileAttributesW(target_.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
      SetFileAttributesW(target_.c_str(), old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // Renamed through the handle that wrote (and so was hashed), never
    // shared: a file swapped in under the temporary name is not what moves.
    std::vector<BYTE> info(sizeof(FILE_RENAME_INFO) + target_.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target_.size() * sizeof(wchar_t));
    std::copy(target_.begin(), target_.end(), rename->FileName);
    if (!SetFileInformationByHandle(file_.Get(), FileRenameInfo, rename, static_cast<DWORD>(info.size()))) {
      return Fail(detail);
    }
    committed_ = true;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;
    SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic);
    file_.Reset();
    return true;
  }

 private:
  static bool Fail(std::wstring& detail) {
    detail = L"Windows error " + std::to_wstring(GetLastError());
    return false;
  }
  std::wstring target_, temp_;
  win::ScopedHandle file_;
  bool committed_ = false;
};

// Stands in when WinINet cannot be loaded: every transfer fails plainly.
class NoConnection : public Connection {
 public:
  NetStatus Open(const HttpsUrl&, std::int64_t, const std::string&, const Credentials*, const Credentials*,
                 HttpResponse&, std::wstring& detail) override {
    detail = L"wininet.dll cannot be loaded from the system folder";
    return NetStatus::Unreachable;
  }
  NetStatus Read(char*, std::size_t, std::size_t& got, std::wstring&) override {
    got = 0;
    return NetStatus::Broken;
  }
  void Cancel() override {}
};

class WinPlatform : public Platform {
 public:
  explicit WinPlatform(std::shared_ptr<FunctionQueue> queue = nullptr) : queue_(std::move(queue)) {}
  std::unique_ptr<Dispatcher> NewDispatcher() override {
    if (queue_) return queue_->NewDispatcher();
    return std::make_unique<WindowDispatcher>();
  }
  std::unique_ptr<Connection> NewConnection(bool direct) override {
    auto c = NewInetConnection(direct);
    if (!c) return std::make_unique<NoConnection>();
    return c;
  }
  std::unique_ptr<Connection> NewConnectionVia(const ProxyRoute& route) override {
    auto c = NewInetConnection(route);
    if (!c) return std::make_unique<NoConnection>();
    return c;
  }
  // CNG's own (SymCrypt on Windows 8.1 and later) picks the CPU's fastest
  // code itself.
  std::unique_ptr<Sha256> NewSha256() override { return NewCngSha256(); }
  bool VerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) override {
    return CngVerifyP256(message, signature, key);
  }
  std::unique_ptr<PackageFile> CreatePackageFile(const std::wstring& folder, const std::wstring& name,
                                                 std::wstring& detail) override {
    std::wstring target = PackagePath(folder, name);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
      wchar_t hex[16];
      unsigned tag = (GetCurrentProcessId() << 16) ^ GetTickCount() ^ (++counter * 2654435761u);
      swprintf(hex, 16, L"%08x", tag);
      std::wstring temp = target + L"." + hex + TempSuffix();
      win::ScopedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_SEQUENTIAL_SCAN,
                                         nullptr));
      if (file) return std::make_unique<WinPackageFile>(target, temp, std::move(file));
      if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    detail = L"Windows error " + std::to_wstring(GetLastError()) + L" creating a file beside " + target;
    return nullptr;
  }
  std::wstring PackagePath(const std::wstring& folder, const std::wstring& name) override {
    std::wstring dir = folder;
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    return dir + name;
  }
  bool RemoveFile(const std::wstring& path) override {
    DWORD old = GetFileAttributesW(path.c_str());
    if (old == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (old & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  void SetCurrentThreadPriority(WorkerPriority priority) override {
    static const int levels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                 THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                 THREAD_PRIORITY_TIME_CRITICAL};
    SetThreadPriority(GetCurrentThread(), levels[static_cast<int>(priority)]);
  }
  std::wstring ProgramFolder() override { return ProgramDir(); }

 private:
  static std::wstring TempSuffix() {
    std::string_view s = zip::kTempSuffix;
    return std::wstring(s.begin(), s.end());
  }

  std::shared_ptr<FunctionQueue> queue_;
};

}  // namespace

std::shared_ptr<Platform> SystemPlatform() {
  static const std::shared_ptr<Platform> platform = std::make_shared<WinPlatform>();
  return platform;
}

std::shared_ptr<Platform> SystemPlatform(std::shared_ptr<FunctionQueue> queue) {
  return std::make_shared<WinPlatform>(std::move(queue));
}

}  // namespace updater

TauAutoUpgrader::TauAutoUpgrader(ui::Component* AOwner) : TauAutoUpgrader(AOwner, updater::SystemPlatform()) {}

}  // namespace tovi
