#include "ui/component.h"

#include <algorithm>

namespace tovi::ui {

Component::Component(Component* owner) : owner_(owner), self_(std::make_shared<Component*>(this)) {
  if (owner_) owner_->components_.push_back(this);
}

Component::~Component() {
  *self_ = nullptr;
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

Component* Component::Components(int index) const noexcept {
  if (index < 0 || index >= ComponentCount()) return nullptr;
  return components_[static_cast<size_t>(index)];
}

int Component::ComponentIndex() const noexcept {
  if (!owner_) return -1;
  auto& list = owner_->components_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

Component* Component::FindComponent(std::wstring_view name) const noexcept {
  for (Component* c : components_) {
    if (c->name_ == name) return c;
  }
  return nullptr;
}

void Component::DestroyComponents() noexcept {
  while (!components_.empty()) {
    Component* last = components_.back();
    // Out of the list first: its destructor must not find itself there.
    Remove(last);
    last->owner_ = nullptr;
    delete last;
  }
}

void Component::Remove(Component* child) noexcept {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it == components_.end()) return;
  components_.erase(it);
  ComponentRemoved(child);
}

std::optional<std::wstring> Component::GetPropertyText(std::wstring_view) const { return std::nullopt; }

bool Component::SetPropertyText(std::wstring_view, const std::wstring&) { return false; }

}  // namespace tovi::ui
