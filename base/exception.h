// The program's error type: what the application's error display shows.
// Portable: no Windows headers.
#pragma once

#include <exception>
#include <string>

namespace tovi {

class Exception : public std::exception {
 public:
  explicit Exception(std::wstring message);
  const std::wstring& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  std::wstring message_;
  std::string utf8_;
};

// The message text of any error that leaves an event handler.
std::wstring ErrorMessageOf(const std::exception& e);

}  // namespace tovi
