#include "forms/appMessage.h"

#include <windows.h>

#include "forms/appMsgForm_Unit.h"
#include "ui/application.h"

namespace tovi {

TAppMessageList* AppMessageQueue = nullptr;

namespace {

// The head message whose delivery failed, and how often in a row.
struct Failures {
  const TAppMessage* message = nullptr;
  int count = 0;
} failures;

bool dispatching = false;

void RemoveHead(TAppMessageList& queue) {
  if (failures.message == queue.front()) failures = {};
  queue.erase(queue.begin());
}

// Delivers the head message to each form of this pass that still exists.
void DeliverHead(TAppMessageList& queue, ui::Application& app) {
  std::vector<ui::ComponentRef> pass;
  for (int i = 0, n = app.ComponentCount(); i < n; ++i) pass.emplace_back(app.Components(i));
  auto deliverable = [&](const ui::ComponentRef& ref) -> TAppMsgForm* {
    auto* form = ref.As<TAppMsgForm>();
    if (!form || form->Owner() != &app || queue.empty() || queue.front()->state) return nullptr;
    return form;
  };
  for (const ui::ComponentRef& ref : pass) {
    if (!deliverable(ref)) continue;
    app.ProcessMessages();
    // Handling window messages may have freed the form.
    TAppMsgForm* form = deliverable(ref);
    if (!form) continue;
    TAppMessage* head = queue.front();
    try {
      form->ClassAppMessageHandle()(*head);
    } catch (...) {
      failures.count = failures.message == head ? failures.count + 1 : 1;
      failures.message = head;
      if (failures.count >= kAppMessageAttempts) RemoveHead(queue);
      throw;
    }
  }
}

}  // namespace

void QueueAppMessage(TAppMessage& Msg) {
  if (!AppMessageQueue) return;
  AppMessageQueue->push_back(&Msg);
  PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
}

void DispatchAppMessages() {
  TAppMessageList* queue = AppMessageQueue;
  if (!queue || queue->empty() || dispatching) return;
  dispatching = true;
  struct Reset {
    ~Reset() { dispatching = false; }
  } reset;
  ui::Application& app = ui::App();
  while (!queue->empty()) {
    app.ProcessMessages();
    DeliverHead(*queue, app);
    if (!queue->empty()) RemoveHead(*queue);
  }
  TAppMessageList().swap(*queue);
}

}  // namespace tovi
