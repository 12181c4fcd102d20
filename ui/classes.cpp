#include "ui/classes.h"

#include <memory>
#include <vector>

#include "base/text.h"

namespace tovi::ui {
namespace {

std::vector<std::unique_ptr<FormClass>>& Registry() {
  static std::vector<std::unique_ptr<FormClass>> registry;
  return registry;
}

}  // namespace

void RegisterFormClass(FormClass formClass) {
  for (auto& c : Registry()) {
    if (SameTextAscii(c->name, formClass.name)) {
      *c = std::move(formClass);
      return;
    }
  }
  Registry().push_back(std::make_unique<FormClass>(std::move(formClass)));
}

const FormClass* GetClass(std::wstring_view name) {
  for (auto& c : Registry()) {
    if (SameTextAscii(c->name, name)) return c.get();
  }
  return nullptr;
}

}  // namespace tovi::ui
