#include "updater/proxy_route.h"

namespace tovi::updater {

namespace {

class RoutedPlatform : public Platform {
 public:
  RoutedPlatform(std::shared_ptr<Platform> base, ProxyRoute route) : base_(std::move(base)), route_(std::move(route)) {}
  std::unique_ptr<Dispatcher> NewDispatcher() override { return base_->NewDispatcher(); }
  std::unique_ptr<Connection> NewConnection(bool) override { return base_->NewConnectionVia(route_); }
  std::unique_ptr<Connection> NewConnectionVia(const ProxyRoute& route) override {
    return base_->NewConnectionVia(route);
  }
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
  std::int64_t UtcNow() override { return base_->UtcNow(); }

 private:
  std::shared_ptr<Platform> base_;
  ProxyRoute route_;
};

}  // namespace

std::shared_ptr<Platform> ProxyRoutePlatform(std::shared_ptr<Platform> base, const ProxyRoute& route) {
  return std::make_shared<RoutedPlatform>(std::move(base), route);
}

std::wstring DescribeRoute(const ProxyRoute& route) {
  switch (route.kind) {
    case ProxyRoute::Kind::BuiltIn: return L"the agent's own proxy rule";
    case ProxyRoute::Kind::System: return L"the system's proxy";
    case ProxyRoute::Kind::Direct: return L"direct";
    case ProxyRoute::Kind::Fixed:
      return L"proxy " + route.server + (route.bypass.empty() ? L"" : L" (not for " + route.bypass + L")");
    case ProxyRoute::Kind::Pac: return L"the PAC file " + route.pacUrl;
  }
  return {};
}

}  // namespace tovi::updater
