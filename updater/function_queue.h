// The UI thread's queue for a program without windows (a console tool):
// posted functions run in order while that thread waits in RunUntilQuit.
// A message-only window would do the same but costs the process user32's
// display driver; thread messages would be lost in a modal loop, which a
// console program does not have. Portable.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "updater/platform.h"

namespace tovi::updater {

class FunctionQueue : public std::enable_shared_from_this<FunctionQueue> {
 public:
  // Posts into this queue; its functions that have not run are dropped when
  // it is freed.
  std::unique_ptr<Dispatcher> NewDispatcher();
  // On the thread that is to run the functions; returns once Quit is called.
  void RunUntilQuit();
  // From any thread.
  void Quit();

 private:
  class QueueDispatcher;
  struct Item {
    const Dispatcher* owner;
    std::function<void()> fn;
  };
  void Post(const Dispatcher* owner, std::function<void()> fn);
  void Drop(const Dispatcher* owner);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool quit_ = false;
};

}  // namespace tovi::updater
