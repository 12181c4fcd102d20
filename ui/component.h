// Components: named objects in an ownership tree. An owner frees what it
// owns; a component leaves its owner's list when it is freed.
// Portable: no Windows headers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::ui {

// Root of whatever an event names as its sender or a message carries.
class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
};

class Component : public Object {
 public:
  // The owner (may be null) takes the new component into its list and frees
  // it with itself. Components are made with `new` and freed by their owner.
  explicit Component(Component* owner);
  ~Component() override;

  const std::wstring& Name() const noexcept { return name_; }
  void SetName(std::wstring name) { name_ = std::move(name); }

  Component* Owner() const noexcept { return owner_; }
  // Owned components in creation order.
  int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
  // Null outside 0..ComponentCount()-1.
  Component* Components(int index) const noexcept;
  // Index in the owner's list; -1 without an owner.
  int ComponentIndex() const noexcept;
  Component* FindComponent(std::wstring_view name) const noexcept;

  // Frees every owned component, the newest first.
  void DestroyComponents() noexcept;

  // The few published properties that library routines reach by name (the
  // input-method walk needs ImeMode and ImeName); not general reflection.
  // An enumeration reads as its value's name. Empty when the component does
  // not publish the property.
  virtual std::optional<std::wstring> GetPropertyText(std::wstring_view name) const;
  // False when the component does not publish the property.
  virtual bool SetPropertyText(std::wstring_view name, const std::wstring& value);

 protected:
  // Told to the owner after `child` has left its list (freed or destroyed).
  virtual void ComponentRemoved(Component* child) noexcept { (void)child; }

 private:
  friend class ComponentRef;
  void Remove(Component* child) noexcept;

  Component* owner_;
  std::wstring name_;
  std::vector<Component*> components_;
  // Shared with every ComponentRef; cleared when this component is freed.
  std::shared_ptr<Component*> self_;
};

// A weak reference: Get() gives null once the component has been freed.
class ComponentRef {
 public:
  ComponentRef() = default;
  explicit ComponentRef(Component* c) : cell_(c ? c->self_ : nullptr) {}
  Component* Get() const noexcept { return cell_ ? *cell_ : nullptr; }
  template <typename T>
  T* As() const noexcept {
    return dynamic_cast<T*>(Get());
  }

 private:
  std::shared_ptr<Component*> cell_;
};

// A non-visual owner of components (the install sequence's update agents).
class DataModule : public Component {
 public:
  using Component::Component;
};

}  // namespace tovi::ui
