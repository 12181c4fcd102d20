// Application messages: a program-wide queue of pending messages, delivered
// at idle time to every form of the base form class that the application
// object owns.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ui/component.h"

namespace tovi {

enum cmType : uint8_t { cmCommand = 0, cmBroadCast = 1 };

// A tagged value of a simple type.
using TMessageParam = std::variant<std::monostate, bool, int32_t, int64_t, double, std::wstring>;
using TMessageParams = std::vector<TMessageParam>;
using TMessageObjects = std::vector<ui::Object*>;

// One application message. Only `state` means something to the dispatch:
// while it is true the message goes to no further form.
struct TAppMessage {
  cmType MessageType = cmCommand;
  bool state = false;
  int32_t MessageID = 0;
  int32_t Count = 0;
  TMessageParams Paramters;
  void* ParamterPtr = nullptr;
  TMessageObjects Objects;
};

// Pending messages, oldest first. The queue refers to records that their
// posters own: removing an entry never frees or clears the record.
using TAppMessageList = std::vector<TAppMessage*>;

// Exists from FormsStartup until the program ends.
extern TAppMessageList* AppMessageQueue;

// Appends a message and wakes the message loop, so that the next idle time
// comes even when no window message is pending. The poster keeps the record
// alive until the dispatch has removed it.
void QueueAppMessage(TAppMessage& Msg);

// Delivers and removes every queued message, oldest first: each one goes to
// the base-class forms among the application's components, in their order,
// until one of them sets its state. Window messages are handled before each
// message and before each delivery.
//  - The forms of a pass are those the application owns when it starts; a
//    form freed during the pass gets nothing more, the others still get the
//    message once.
//  - Messages posted during the call are handled by the same call.
//  - An error from a handler ends the call; the message stays at the head,
//    unless it has now failed kAppMessageAttempts times in a row: then it is
//    dropped, so that one broken handler cannot raise an error at every idle
//    time for ever.
//  - A call made while one is already running (from a modal loop inside a
//    handler) returns at once: the running call goes on afterwards.
void DispatchAppMessages();

inline constexpr int kAppMessageAttempts = 3;

}  // namespace tovi
