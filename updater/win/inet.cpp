// HTTPS through WinINet (wininet.dll, loaded from System32). Only https; no
// redirect is followed by WinINet itself, a certificate error is a failed
// transfer, no dialog of its own and nothing written to its cache.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/run_log.h"
#include "base/text.h"
#include "base/win/dll.h"
#include "updater/parked_answers.h"
#include "updater/win/system_platform.h"

namespace tovi::updater {

namespace {

struct Inet {
  decltype(&InternetOpenW) Open = nullptr;
  decltype(&InternetConnectW) Connect = nullptr;
  decltype(&HttpOpenRequestW) OpenRequest = nullptr;
  decltype(&HttpSendRequestW) SendRequest = nullptr;
  decltype(&HttpQueryInfoW) QueryInfo = nullptr;
  decltype(&InternetReadFile) ReadFile = nullptr;
  decltype(&InternetSetOptionW) SetOption = nullptr;
  decltype(&InternetQueryOptionW) QueryOption = nullptr;
  decltype(&InternetCloseHandle) CloseHandle = nullptr;
  HMODULE module = nullptr;
};

// Kept for the process: WinINet keeps threads and state of its own.
const Inet* LoadInet() {
  static Inet inet;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = win::LoadSystemLibrary(L"wininet.dll").Take();
    if (!dll) return;
    inet.module = dll;
    inet.Open = win::GetProc<decltype(inet.Open)>(dll, "InternetOpenW");
    inet.Connect = win::GetProc<decltype(inet.Connect)>(dll, "InternetConnectW");
    inet.OpenRequest = win::GetProc<decltype(inet.OpenRequest)>(dll, "HttpOpenRequestW");
    inet.SendRequest = win::GetProc<decltype(inet.SendRequest)>(dll, "HttpSendRequestW");
    inet.QueryInfo = win::GetProc<decltype(inet.QueryInfo)>(dll, "HttpQueryInfoW");
    inet.ReadFile = win::GetProc<decltype(inet.ReadFile)>(dll, "InternetReadFile");
    inet.SetOption = win::GetProc<decltype(inet.SetOption)>(dll, "InternetSetOptionW");
    inet.QueryOption = win::GetProc<decltype(inet.QueryOption)>(dll, "InternetQueryOptionW");
    inet.CloseHandle = win::GetProc<decltype(inet.CloseHandle)>(dll, "InternetCloseHandle");
    ok = inet.Open && inet.Connect && inet.OpenRequest && inet.SendRequest && inet.QueryInfo && inet.ReadFile &&
         inet.SetOption && inet.QueryOption && inet.CloseHandle;
  });
  return ok ? &inet : nullptr;
}

bool IsSecurityError(DWORD code) {
  // Windows' own codes and the ones Wine uses for the same failures.
  switch (code) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

std::wstring ErrorText(DWORD code) {
  std::wstring what;
  switch (code) {
    case ERROR_INTERNET_CANNOT_CONNECT: what = L"cannot connect to the server"; break;
    case ERROR_INTERNET_NAME_NOT_RESOLVED: what = L"the server's name is not known"; break;
    case ERROR_INTERNET_TIMEOUT: what = L"the server did not answer in time"; break;
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET: what = L"the connection was broken"; break;
    default:
      what = IsSecurityError(code) ? L"the server's certificate was refused" : L"the transfer failed";
  }
  return what + L" (WinINet " + std::to_wstring(code) + L")";
}

// WinINet's limit of connections for the whole process to one server, or
// to one proxy; its defaults when it tells nothing.
unsigned long ConnectionLimit(const Inet& api, bool viaProxy) {
  DWORD limit = 0, size = sizeof limit;
  if (!api.QueryOption(nullptr, viaProxy ? INTERNET_OPTION_MAX_CONNS_PER_PROXY : INTERNET_OPTION_MAX_CONNS_PER_SERVER,
                       &limit, &size) ||
      limit == 0) {
    return viaProxy ? 4 : 2;
  }
  return limit;
}

// Handles of answers whose rest must not be read: kept open until the
// program ends (see InetConnection::CloseRequest).
class Parked {
 public:
  // False when the rule refuses: the caller closes them after all.
  static bool Keep(const std::string& key, unsigned long connectionLimit, HINTERNET session, HINTERNET connect,
                   HINTERNET request) {
    static Parked parked;
    std::lock_guard<std::mutex> lock(parked.mutex_);
    if (!MayParkAnswer(parked.keys_, key, connectionLimit)) return false;
    parked.keys_.push_back(key);
    parked.handles_.push_back({session, connect, request});
    return true;
  }

 private:
  struct Handles {
    HINTERNET session, connect, request;
  };
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<Handles> handles_;
};

class InetConnection : public Connection {
 public:
  InetConnection(const Inet& api, bool direct) : api_(api), direct_(direct) {}
  InetConnection(const Inet& api, ProxyRoute route)
      : api_(api), direct_(route.kind == ProxyRoute::Kind::Direct), route_(std::move(route)) {}
  ~InetConnection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseRequest();
    CloseAll();
  }

  NetStatus Open(const HttpsUrl& url, std::int64_t from, const std::string& ifRange, const Credentials* login,
                 const Credentials* proxyLogin, HttpResponse& response, std::wstring& detail) override {
    return Send(url, from, -1, ifRange, login, proxyLogin, response, detail);
  }

  NetStatus OpenRange(const HttpsUrl& url, std::int64_t first, std::int64_t last, const std::string& ifRange,
                      const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                      std::wstring& detail) override {
    return Send(url, first, last, ifRange, login, proxyLogin, response, detail);
  }

  // last < 0: from `from` to the end (nothing asked for when from is 0).
  NetStatus Send(const HttpsUrl& url, std::int64_t from, std::int64_t last, const std::string& ifRange,
                 const Credentials* login, const Credentials* proxyLogin, HttpResponse& response,
                 std::wstring& detail) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_) return NetStatus::Cancelled;
    CloseRequest();
    body_ = Body{};  // none until an answer's headers are in
    if (!session_) {
      if (!OpenSession(url, detail)) return NetStatus::Unreachable;
      // Bounded waits: a silent server ends as a broken transfer, and an
      // abandoned one stops within the read time-out at worst.
      DWORD connectMs = 15000, readMs = 20000;
      api_.SetOption(session_, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
      api_.SetOption(session_, INTERNET_OPTION_RECEIVE_TIMEOUT, &readMs, sizeof readMs);
      api_.SetOption(session_, INTERNET_OPTION_SEND_TIMEOUT, &readMs, sizeof readMs);
    }
    if (!connect_ || host_ != url.host || port_ != url.port) {
      Close(connect_);
      connect_ = api_.Connect(session_, Utf8ToWide(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), nullptr,
                              nullptr, INTERNET_SERVICE_HTTP, 0, 0);
      if (!connect_) return Failed(NetStatus::Unreachable, detail);
      host_ = url.host;
      port_ = url.port;
    }
    const DWORD flags = INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_UI |
                        INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE |
                        INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_KEEP_CONNECTION;
    request_ = api_.OpenRequest(connect_, L"GET", Utf8ToWide(url.path).c_str(), nullptr, nullptr, nullptr, flags, 0);
    if (!request_) return Failed(NetStatus::Unreachable, detail);
    if (login) {
      api_.SetOption(request_, INTERNET_OPTION_USERNAME, const_cast<wchar_t*>(login->user.c_str()),
                     static_cast<DWORD>(login->user.size()));
      api_.SetOption(request_, INTERNET_OPTION_PASSWORD, const_cast<wchar_t*>(login->password.c_str()),
                     static_cast<DWORD>(login->password.size()));
    }
    if (proxyLogin) {
      api_.SetOption(request_, INTERNET_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxyLogin->user.c_str()),
                     static_cast<DWORD>(proxyLogin->user.size()));
      api_.SetOption(request_, INTERNET_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxyLogin->password.c_str()),
                     static_cast<DWORD>(proxyLogin->password.size()));
    }
    std::wstring headers;
    if (from > 0 || last >= 0) {
      headers = L"Range: bytes=" + std::to_wstring(from) + L"-" + (last >= 0 ? std::to_wstring(last) : L"") + L"\r\n";
      if (!ifRange.empty()) headers += L"If-Range: " + Utf8ToWide(ifRange) + L"\r\n";
    }
    HINTERNET request = request_;
    lock.unlock();  // Cancel may close the request meanwhile
    BOOL sent = api_.SendRequest(request, headers.empty() ? nullptr : headers.c_str(),
                                 headers.empty() ? 0 : static_cast<DWORD>(-1), nullptr, 0);
    DWORD err = GetLastError();
    lock.lock();
    if (cancelled_) return NetStatus::Cancelled;
    if (!sent) {
      SetLastError(err);
      return Failed(IsSecurityError(err) ? NetStatus::Security : NetStatus::Unreachable, detail);
    }
    DWORD status = 0, size = sizeof status;
    if (!api_.QueryInfo(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
      return Failed(NetStatus::Broken, detail);
    }
    response.status = static_cast<int>(status);
    response.contentLength = ParseNumber(Header(HTTP_QUERY_CONTENT_LENGTH));
    body_.declared = response.contentLength;
    body_.chunked = SameTextAscii(Trim(Header(HTTP_QUERY_TRANSFER_ENCODING)), L"chunked");
    body_.ended = false;
    std::wstring range = Header(HTTP_QUERY_CONTENT_RANGE);  // "bytes FIRST-LAST/TOTAL"
    if (StartsWith(range, L"bytes ")) {
      std::size_t dash = range.find(L'-'), slash = range.find(L'/');
      if (dash != std::wstring::npos && slash != std::wstring::npos && dash < slash) {
        response.rangeFirst = ParseNumber(range.substr(6, dash - 6));
        response.rangeTotal = ParseNumber(range.substr(slash + 1));
      }
    }
    response.location = WideToUtf8(Header(HTTP_QUERY_LOCATION));
    response.etag = WideToUtf8(Header(HTTP_QUERY_ETAG));
    response.lastModified = WideToUtf8(Header(HTTP_QUERY_LAST_MODIFIED));
    std::int64_t retryAfter = ParseNumber(Header(HTTP_QUERY_RETRY_AFTER));
    if (retryAfter >= 0) response.retryAfter = static_cast<int>(std::min<std::int64_t>(retryAfter, 86400));
    std::wstring auth = Header(status == 407 ? HTTP_QUERY_PROXY_AUTHENTICATE : HTTP_QUERY_WWW_AUTHENTICATE);
    if (status == 407) response.proxy = ProxyAddress();
    std::size_t realm = auth.find(L"realm=\"");
    if (realm != std::wstring::npos) {
      std::size_t end = auth.find(L'"', realm + 7);
      response.realm = auth.substr(realm + 7, end == std::wstring::npos ? end : end - realm - 7);
    }
    return NetStatus::Ok;
  }

  NetStatus Read(char* buffer, std::size_t size, std::size_t& got, std::wstring& detail) override {
    got = 0;
    HINTERNET request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return NetStatus::Cancelled;
      request = request_;
    }
    DWORD n = 0;
    BOOL ok = api_.ReadFile(request, buffer, static_cast<DWORD>(size), &n);
    DWORD err = GetLastError();
    if (cancelled_) return NetStatus::Cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A failed read closes WinINet's connection: nothing is left to read.
      if (!ok || n == 0) body_.ended = true;
      body_.read += n;
    }
    if (!ok) {
      SetLastError(err);
      return Failed(NetStatus::Broken, detail);
    }
    got = n;
    return NetStatus::Ok;
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // Closing the handle is WinINet's way to end a call under way on it.
    CloseAll();
  }

 private:
  // The session by the route: the agent's own rule, or the policy's.
  bool OpenSession(const HttpsUrl& url, std::wstring& detail) {
    DWORD type = direct_ ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG;
    std::wstring proxy, bypass;
    switch (route_.kind) {
      case ProxyRoute::Kind::BuiltIn:
      case ProxyRoute::Kind::System:
      case ProxyRoute::Kind::Direct:
        break;
      case ProxyRoute::Kind::Fixed:
        type = INTERNET_OPEN_TYPE_PROXY;
        proxy = route_.server;
        bypass = route_.bypass;
        break;
      case ProxyRoute::Kind::Pac: {
        std::wstring chosen;
        if (!PacProxyFor(route_.pacUrl, Utf8ToWide(url.Text()), chosen, detail)) return false;
        LogLine(Utf8ToWide(url.Authority()) + L": the PAC file says " + (chosen.empty() ? L"DIRECT" : chosen));
        type = chosen.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
        proxy = chosen;
        direct_ = chosen.empty();
        break;
      }
    }
    session_ = api_.Open(L"tovisetup", type, proxy.empty() ? nullptr : proxy.c_str(),
                         bypass.empty() ? nullptr : bypass.c_str(), 0);
    if (!session_) {
      detail = ErrorText(GetLastError());
      return false;
    }
    return true;
  }
  NetStatus Failed(NetStatus status, std::wstring& detail) {
    detail = ErrorText(GetLastError());
    return status;
  }
  void Close(HINTERNET& h) {
    if (h) api_.CloseHandle(h);
    h = nullptr;
  }
  // Closing an answer's handle before the end of its body makes WinINet
  // read the rest, to keep the connection for a next request (Wine's reads
  // on for as long as the socket has bytes waiting, up to the declared
  // length, a chunked body to its last chunk): a server sending far more
  // than was asked for would be read in full, however much that is. Such an
  // answer is left open instead, with its parents (closing one closes its
  // children the same way): the server stops at a full TCP window, and the
  // socket is closed when the program ends. A short rest (an error page) is
  // read and the connection kept, as WinINet does.
  void CloseRequest() {
    if (!request_) return;
    constexpr std::int64_t kReadAtMost = 256 * 1024;
    const bool longRest = !body_.ended && (body_.declared >= 0 ? body_.declared - body_.read > kReadAtMost
                                                                : body_.chunked);
    if (longRest && Park()) {
      session_ = connect_ = request_ = nullptr;
      host_.clear();
      port_ = 0;
      return;
    }
    Close(request_);
  }
  // Each kept answer holds a connection to its server (or proxy) for good,
  // and WinINet makes a request past its limit of connections wait for one
  // to end: at most one is kept per server, and the rare other is read out.
  bool Park() {
    const std::wstring proxy = direct_ ? std::wstring() : ProxyAddress();
    const std::string key = ParkingKey(host_, port_, WideToUtf8(proxy));
    const unsigned long limit = ConnectionLimit(api_, !proxy.empty());
    const bool kept = Parked::Keep(key, limit, session_, connect_, request_);
    LogLine(Utf8ToWide(key) + (kept ? L": an answer's long unread rest is left unread, its connection kept open"
                                    : L": an answer's long unread rest is read out, no more may be kept open there") +
            L" (WinINet allows " + std::to_wstring(limit) + L" connections)");
    return kept;
  }
  void CloseAll() {
    Close(request_);
    Close(connect_);
    Close(session_);
  }
  std::wstring Header(DWORD which) {
    wchar_t text[512];
    DWORD size = sizeof text;
    if (!api_.QueryInfo(request_, which, text, &size, nullptr)) return {};
    return std::wstring(text, size / sizeof(wchar_t));
  }
  // The proxy the session uses, as WinINet reports it ("host:port" or a
  // list); empty when it tells nothing.
  std::wstring ProxyAddress() {
    DWORD size = 0;
    api_.QueryOption(session_, INTERNET_OPTION_PROXY, nullptr, &size);
    if (size == 0 || size > 64 * 1024) return {};
    std::vector<BYTE> buffer(size);
    if (!api_.QueryOption(session_, INTERNET_OPTION_PROXY, buffer.data(), &size)) return {};
    const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(buffer.data());
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY || !info->lpszProxy) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(info->lpszProxy));
  }
  static std::int64_t ParseNumber(const std::wstring& s) {
    if (s.empty() || s.size() > 15) return -1;
    std::int64_t v = 0;
    for (wchar_t c : s) {
      if (c < L'0' || c > L'9') return -1;
      v = v * 10 + (c - L'0');
    }
    return v;
  }

  const Inet& api_;
  bool direct_;
  ProxyRoute route_;
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  HINTERNET session_ = nullptr, connect_ = nullptr, request_ = nullptr;
  std::string host_;
  int port_ = 0;
  // The body of the answer of request_.
  struct Body {
    std::int64_t declared = -1;  // Content-Length; -1 not given
    std::int64_t read = 0;
    bool chunked = false;
    bool ended = true;
  } body_;
};

}  // namespace

std::unique_ptr<Connection> NewInetConnection(bool direct) {
  const Inet* api = LoadInet();
  if (!api) return nullptr;
  return std::make_unique<InetConnection>(*api, direct);
}

std::unique_ptr<Connection> NewInetConnection(const ProxyRoute& route) {
  const Inet* api = LoadInet();
  if (!api) return nullptr;
  return std::make_unique<InetConnection>(*api, route);
}

}  // namespace tovi::updater
