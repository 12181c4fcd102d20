#include "updater/function_queue.h"

#include <algorithm>
#include <iterator>

namespace tovi::updater {

class FunctionQueue::QueueDispatcher : public Dispatcher {
 public:
  explicit QueueDispatcher(std::shared_ptr<FunctionQueue> queue) : queue_(std::move(queue)) {}
  ~QueueDispatcher() override { queue_->Drop(this); }
  void Post(std::function<void()> fn) override { queue_->Post(this, std::move(fn)); }

 private:
  std::shared_ptr<FunctionQueue> queue_;
};

std::unique_ptr<Dispatcher> FunctionQueue::NewDispatcher() {
  return std::make_unique<QueueDispatcher>(shared_from_this());
}

void FunctionQueue::RunUntilQuit() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return quit_ || !items_.empty(); });
    if (quit_) {
      quit_ = false;
      return;
    }
    std::function<void()> fn = std::move(items_.front().fn);
    items_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // its captures freed outside the lock
    lock.lock();
  }
}

void FunctionQueue::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  changed_.notify_all();
}

void FunctionQueue::Post(const Dispatcher* owner, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back({owner, std::move(fn)});
  changed_.notify_all();
}

void FunctionQueue::Drop(const Dispatcher* owner) {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto keep = std::stable_partition(items_.begin(), items_.end(), [owner](const Item& i) { return i.owner != owner; });
    std::move(keep, items_.end(), std::back_inserter(dropped));
    items_.erase(keep, items_.end());
  }
}

}  // namespace tovi::updater
