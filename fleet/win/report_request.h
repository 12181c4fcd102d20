// The desktop's report of a run: one GET of the report address, bounded in
// time and never retried, over the update agent's connection.
#pragma once

#include <chrono>
#include <memory>

#include "updater/platform.h"
#include "updater/url.h"

namespace tovi::fleet {

struct ReportAnswer {
  enum Kind { Answered, Unreachable, NoAnswer } kind = NoAnswer;
  int http = 0;  // the status of an answer
};

// Returns within `limit` and a moment for the cancel, whatever the server
// does: a request still stuck then is left to end with the process (its
// thread owns what it uses).
ReportAnswer SendReport(std::unique_ptr<updater::Connection> connection, const updater::HttpsUrl& url,
                        std::chrono::milliseconds limit);

}  // namespace tovi::fleet
