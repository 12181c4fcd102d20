#include "updater/parked_answers.h"

#include <algorithm>

namespace tovi::updater {

std::string ParkingKey(std::string_view host, int port, std::string_view proxy) {
  if (!proxy.empty()) return "proxy " + std::string(proxy);
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key + ":" + std::to_string(port);
}

bool MayParkAnswer(const std::vector<std::string>& parked, const std::string& key, unsigned long connectionLimit) {
  if (parked.size() >= kMaxParkedAnswers) return false;
  // One connection must stay free for the requests that follow.
  if (connectionLimit < 2) return false;
  return std::find(parked.begin(), parked.end(), key) == parked.end();
}

}  // namespace tovi::updater
