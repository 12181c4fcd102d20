#include "machineinfo/netLib.h"

#include <windows.h>
#include <lm.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/startup_trace.h"
#include "base/win/dll.h"
#include "base/win/scoped.h"
#include "machineinfo/net_rules.h"
#include "setup/os_info.h"

namespace tovi {

namespace {

using WSAStartupFn = decltype(&WSAStartup);
using WSACleanupFn = decltype(&WSACleanup);
using GetHostNameFn = decltype(&gethostname);
using GetHostByNameFn = decltype(&gethostbyname);

// Winsock loaded from System32 and started for the owner's lifetime; a failed
// start needs no cleanup. Loaded here, not imported: only the identity needs
// it, and an import would load it before the program's first line runs.
class WinsockSession {
 public:
  WinsockSession() noexcept : dll_(win::LoadSystemLibrary(L"ws2_32.dll")) {
    auto startup = win::GetProc<WSAStartupFn>(dll_.Get(), "WSAStartup");
    cleanup_ = win::GetProc<WSACleanupFn>(dll_.Get(), "WSACleanup");
    hostName_ = win::GetProc<GetHostNameFn>(dll_.Get(), "gethostname");
    if (!startup || !cleanup_ || !hostName_) return;
    WSADATA data;
    started_ = startup(MAKEWORD(2, 0), &data) == 0;
  }
  ~WinsockSession() {
    if (started_) cleanup_();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool Started() const noexcept { return started_; }
  int HostName(char* name, int size) const { return hostName_(name, size); }

 private:
  win::ScopedModule dll_;
  WSACleanupFn cleanup_ = nullptr;
  GetHostNameFn hostName_ = nullptr;
  bool started_ = false;
};

using NetWkstaTransportEnumFn = decltype(&NetWkstaTransportEnum);
using NetApiBufferFreeFn = decltype(&NetApiBufferFree);

// A buffer that the network library allocated, freed by that library.
class NetApiBuffer {
 public:
  explicit NetApiBuffer(NetApiBufferFreeFn freeFn) noexcept : free_(freeFn) {}
  ~NetApiBuffer() {
    if (p_) free_(p_);
  }
  NetApiBuffer(const NetApiBuffer&) = delete;
  NetApiBuffer& operator=(const NetApiBuffer&) = delete;
  LPBYTE* Receive() noexcept { return &p_; }
  template <typename T>
  const T* As() const noexcept {
    return reinterpret_cast<const T*>(p_);
  }

 private:
  NetApiBufferFreeFn free_;
  LPBYTE p_ = nullptr;
};

}  // namespace

const hostent* ResolveHostName(const char* hostName) {
  // Winsock is loaded while it is started, which a lookup needs anyway.
  auto byName = win::GetProc<GetHostByNameFn>(GetModuleHandleW(L"ws2_32.dll"), "gethostbyname");
  if (!byName) {
    SetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  return byName(hostName);
}

bool GetLocalIP(std::wstring& ip, HostResolver resolve) {
  WinsockSession winsock;
  if (!winsock.Started()) return false;
  char hostName[64] = {};
  if (winsock.HostName(hostName, sizeof hostName) != 0) return false;
  const hostent* host = resolve(hostName);
  if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0]) return false;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(host->h_addr_list[0][i]);
  ip = DottedIPv4(bytes);
  return true;
}

std::wstring GetMacAddress(const std::wstring& ServerName) {
  std::wstring server = TransportServerName(ServerName);
  // Loaded at run time from System32: the library is optional on some
  // editions, and never taken from the installer's folder.
  win::ScopedModule netapi = win::LoadSystemLibrary(L"netapi32.dll");
  if (!netapi) return kNoMacAddress;
  auto enumTransports = win::GetProc<NetWkstaTransportEnumFn>(netapi.Get(), "NetWkstaTransportEnum");
  auto freeBuffer = win::GetProc<NetApiBufferFreeFn>(netapi.Get(), "NetApiBufferFree");
  if (!enumTransports || !freeBuffer) return kNoMacAddress;

  // Declared after the module: freed before the library is unloaded.
  NetApiBuffer buffer(freeBuffer);
  DWORD read = 0, total = 0, resume = 0;
  NET_API_STATUS status = enumTransports(server.empty() ? nullptr : server.data(), 0, buffer.Receive(),
                                         MAX_PREFERRED_LENGTH, &read, &total, &resume);
  if (status != NERR_Success) return kNoMacAddress;

  std::vector<Transport> transports;
  const auto* records = buffer.As<WKSTA_TRANSPORT_INFO_0>();
  for (DWORD i = 0; records && i < read; ++i) {
    const auto& r = records[i];
    transports.push_back({r.wkti0_transport_name ? r.wkti0_transport_name : L"",
                          r.wkti0_transport_address ? r.wkti0_transport_address : L""});
  }
  return MacAddressFromTransports(transports);
}

std::wstring GetLocalComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return std::wstring(name, size);
}

namespace {

MachineIdentity Gather(HostResolver resolve) {
  MachineIdentity id;
  if (!GetLocalIP(id.localIP, resolve)) return id;
  id.macAddress = GetMacAddress(L"");
  id.computerName = GetLocalComputerName();
  id.osProductText = GetOSProductText();
  id.osVersionText = GetOSVersionText();
  id.isLanIP = IsLanAddress(id.localIP);
  return id;
}

// The gathered identity and whether a gathering is under way. Made once and
// never destroyed: a worker may still be gathering when the program ends.
class IdentityStore {
 public:
  static IdentityStore& Instance() {
    static IdentityStore* store = new IdentityStore;
    return *store;
  }

  const MachineIdentity& Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A reader never waits for the window: a held gathering starts now.
    released_ = true;
    done_.notify_all();
    done_.wait(lock, [this] { return !gathering_; });
    return identity_;
  }

  // Waits for a gathering still running, then empties the values: from a
  // clean slate, so that a second run never shows the first one's values.
  void Begin(bool hold) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    done_.notify_all();
    done_.wait(lock, [this] { return !gathering_; });
    identity_ = MachineIdentity{};
    gathering_ = true;
    released_ = !hold;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    done_.notify_all();
  }

  // On the worker, before it gathers: until released, for at most `limit`.
  void AwaitRelease(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, limit, [this] { return released_; });
  }

  void Publish(MachineIdentity&& id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      identity_ = std::move(id);
      gathering_ = false;
    }
    done_.notify_all();
  }

 private:
  IdentityStore() = default;

  std::mutex mutex_;
  std::condition_variable done_;
  bool gathering_ = false;
  bool released_ = true;
  MachineIdentity identity_;
};

}  // namespace

const MachineIdentity& GatheredIdentity() { return IdentityStore::Instance().Wait(); }

void ReleaseIdentityGathering() { IdentityStore::Instance().Release(); }

void NetLibStartup(HostResolver resolve, bool holdForWindow) {
  IdentityStore& store = IdentityStore::Instance();
  store.Begin(holdForWindow);
  auto gather = [&store, resolve] {
    store.AwaitRelease(kIdentityHoldLimit);
    MachineIdentity id;
    try {
      id = Gather(resolve);
    } catch (...) {
      // Out of memory at worst: the values stay empty, as after a failed
      // lookup, and readers must never wait for ever.
      id = MachineIdentity{};
    }
    store.Publish(std::move(id));
    StartupMark("identity_gathered");
  };
  try {
    std::thread(gather).detach();
  } catch (const std::system_error&) {
    // In place, nothing may hold it.
    store.Release();
    gather();
  }
}

}  // namespace tovi
