#include "base/exception.h"

#include "base/text.h"

namespace tovi {

Exception::Exception(std::wstring message) : message_(std::move(message)), utf8_(WideToUtf8(message_)) {}

std::wstring ErrorMessageOf(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->Message();
  return Utf8ToWide(e.what());
}

}  // namespace tovi
