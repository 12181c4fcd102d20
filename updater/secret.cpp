#include "updater/secret.h"

#include <algorithm>

namespace tovi::updater {

void WipeMemory(void* data, std::size_t bytes) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) p[i] = 0;
}

void Secret::Assign(std::wstring_view text) {
  wchar_t* p = Reserve(text.size());
  std::copy(text.begin(), text.end(), p);
  size_ = text.size();
}

wchar_t* Secret::Reserve(std::size_t n) {
  Clear();
  data_ = new wchar_t[n + 1]();
  capacity_ = n + 1;
  return data_;
}

void Secret::Clear() noexcept {
  if (data_) {
    WipeMemory(data_, capacity_ * sizeof(wchar_t));
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace tovi::updater
