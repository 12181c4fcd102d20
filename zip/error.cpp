#include "zip/error.h"

#include <zip.h>

#include "base/text.h"

namespace tovi {

EipzZip::EipzZip(int code, const std::wstring& text) : Exception(std::to_wstring(code) + L": " + text), Code(code) {}

namespace zip {

void ThrowError(int code, const std::wstring& text, const std::wstring& subject) {
  throw EipzZip(code, subject.empty() ? text : text + L": \"" + subject + L"\"");
}

void ThrowZipError(int zipError, int systemError, const std::wstring& subject) {
  zip_error_t e;
  zip_error_init(&e);
  zip_error_set(&e, zipError, systemError);
  std::wstring text = Utf8ToWide(zip_error_strerror(&e));
  zip_error_fini(&e);
  ThrowError(zipError, text, subject);
}

}  // namespace zip
}  // namespace tovi
