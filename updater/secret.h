// A password in memory. Its one buffer is overwritten, to its full size,
// whenever it is freed, replaced or cleared; a copy is a second such buffer
// and a move hands the buffer over, so no character outlives its owner in
// freed memory. Portable: no Windows headers.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovi::updater {

class Secret {
 public:
  Secret() noexcept = default;
  Secret(const wchar_t* text) { Assign(text); }  // NOLINT: literals in tests and callers
  explicit Secret(std::wstring_view text) { Assign(text); }
  Secret(const Secret& other) { Assign(other.View()); }
  Secret(Secret&& other) noexcept { Take(other); }
  Secret& operator=(const Secret& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Clear();
      Take(other);
    }
    return *this;
  }
  ~Secret() { Clear(); }

  void Assign(std::wstring_view text);
  // Room for n characters and a terminator, zeroed, for a reader that writes
  // straight into it (an edit box); then SetSize with what it wrote.
  wchar_t* Reserve(std::size_t n);
  void SetSize(std::size_t n) noexcept { size_ = n < capacity_ ? n : (capacity_ ? capacity_ - 1 : 0); }
  void Clear() noexcept;

  const wchar_t* c_str() const noexcept { return data_ ? data_ : L""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::wstring_view View() const noexcept { return {c_str(), size_}; }
  friend bool operator==(const Secret& a, std::wstring_view b) noexcept { return a.View() == b; }
  friend bool operator!=(const Secret& a, std::wstring_view b) noexcept { return !(a == b); }

 private:
  void Take(Secret& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }

  wchar_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // characters allocated, terminator included
};

// Overwrites memory in a way the compiler may not drop as a dead store.
void WipeMemory(void* data, std::size_t bytes) noexcept;

}  // namespace tovi::updater
