// The registry of form classes by name, from which forms are made by name.
#pragma once

#include <string>
#include <string_view>

namespace tovi::ui {

class Component;
class Form;

struct FormClass {
  std::wstring name;
  Form* (*create)(Component* owner);
};

// Registers (or replaces) the form class of that name.
void RegisterFormClass(FormClass formClass);

template <typename F>
void RegisterFormClass(const std::wstring& name) {
  RegisterFormClass(FormClass{name, [](Component* owner) -> Form* { return new F(owner); }});
}

// The class registered under `name` (letters A-Z match either case), or null.
const FormClass* GetClass(std::wstring_view name);

}  // namespace tovi::ui
