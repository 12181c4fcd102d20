#include "forms/startup.h"

#include <cstdlib>

#include "forms/appMessage.h"

namespace tovi {
namespace {

void FreeAppMessageQueue() {
  TAppMessageList* queue = AppMessageQueue;
  AppMessageQueue = nullptr;
  if (!queue) return;
  queue->clear();
  delete queue;
}

}  // namespace

void FormsStartup() {
  if (AppMessageQueue) return;
  AppMessageQueue = new TAppMessageList();
  std::atexit(&FreeAppMessageQueue);
}

}  // namespace tovi
