#include "fleet/win/report_request.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tovi::fleet {

ReportAnswer SendReport(std::unique_ptr<updater::Connection> connection, const updater::HttpsUrl& url,
                        std::chrono::milliseconds limit) {
  struct Exchange {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    updater::NetStatus status = updater::NetStatus::Unreachable;
    int http = 0;
    std::unique_ptr<updater::Connection> connection;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->connection = std::move(connection);
  std::thread request([exchange, url] {
    updater::HttpResponse response;
    std::wstring detail;
    updater::NetStatus status = exchange->connection->Open(url, 0, "", nullptr, nullptr, response, detail);
    std::lock_guard<std::mutex> lock(exchange->mutex);
    exchange->status = status;
    exchange->http = response.status;
    exchange->done = true;
    exchange->ended.notify_all();
  });
  std::unique_lock<std::mutex> lock(exchange->mutex);
  if (!exchange->ended.wait_for(lock, limit, [&] { return exchange->done; })) {
    lock.unlock();
    exchange->connection->Cancel();
    lock.lock();
    exchange->ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return exchange->done; });
  }
  ReportAnswer answer;
  bool done = exchange->done;
  if (done && exchange->status == updater::NetStatus::Ok) {
    answer.kind = ReportAnswer::Answered;
    answer.http = exchange->http;
  } else if (done && exchange->status != updater::NetStatus::Cancelled) {
    answer.kind = ReportAnswer::Unreachable;
  }
  lock.unlock();
  if (done) {
    request.join();
  } else {
    request.detach();
  }
  return answer;
}

}  // namespace tovi::fleet
