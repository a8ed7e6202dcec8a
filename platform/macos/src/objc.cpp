/*
 * Implements a small Objective-C style runtime inside the process. It has interned selectors,
 * named classes with superclass chains, method tables and protocol lists, all held in one
 * process-wide Runtime behind a single mutex. A class is first allocated and then registered:
 * objc_getClass sees only registered classes, while allocation refuses any name already present in
 * either state. Method, kind and protocol lookups walk the superclass chain while holding that
 * lock. Objects are heap objc_object records whose isa is their class.
 */
#include <tolvane/macos/objc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace tolvane::macos {

struct objc_selector {
  std::string name;
};

struct objc_method {
  SEL name = nullptr;
  IMP imp = nullptr;
  std::string types;
};

struct objc_protocol {
  std::string name;
};

struct objc_class {
  std::string name;
  Class superclass = nullptr;
  bool registered = false;
  // Nodes in a std::map keep their address when other entries are inserted, and methods are never
  // erased, so a Method pointer stays valid.
  std::map<SEL, objc_method> methods;  // node-based: a Method stays valid
  std::vector<Protocol*> protocols;
};

namespace {

struct Runtime {
  std::mutex mu;
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::unique_ptr<objc_selector>, std::less<>> selectors;
  std::map<std::string, std::unique_ptr<objc_class>, std::less<>> classes;  // registered or being defined
  std::map<std::string, std::unique_ptr<objc_protocol>, std::less<>> protocols;
};

Runtime& runtime() {
  // The Runtime is allocated once and never freed, so every selector, class and protocol pointer
  // handed out stays valid until the process exits.
  static Runtime* r = [] {
    auto* made = new Runtime();
    // The root class, as the platform provides it.
    auto root = std::make_unique<objc_class>();
    root->name = "NSObject";
    root->registered = true;
    made->classes.emplace("NSObject", std::move(root));
    // Only these two protocols exist, because nothing here creates protocols later;
    // objc_getProtocol returns nullptr for any other name.
    for (const char* name : {"NSObject", "UNUserNotificationCenterDelegate"}) {
      made->protocols.emplace(name, std::make_unique<objc_protocol>(objc_protocol{name}));
    }
    return made;
  }();
  return *r;
}

}  // namespace

SEL sel_registerName(std::string_view name) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  auto found = r.selectors.find(name);
  // Selectors are interned: the same name always gives the same pointer, so SELs can be compared
  // by address and used as keys in method maps.
  if (found != r.selectors.end()) return found->second.get();
  auto sel = std::make_unique<objc_selector>(objc_selector{std::string(name)});
  SEL out = sel.get();
  r.selectors.emplace(std::string(name), std::move(sel));
  return out;
}

std::string sel_getName(SEL sel) { return sel ? sel->name : std::string("<null selector>"); }

Class objc_getClass(std::string_view name) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  auto found = r.classes.find(name);
  // A class that has been allocated but not yet registered already occupies its name, yet it is
  // invisible here.
  if (found == r.classes.end() || !found->second->registered) return nullptr;
  return found->second.get();
}

// The extra-bytes argument is ignored.
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t) {
  if (name == nullptr || *name == '\0') return nullptr;
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  // A duplicate name fails whether the existing class is registered or only allocated.
  if (r.classes.contains(std::string_view(name))) return nullptr;
  auto cls = std::make_unique<objc_class>();
  cls->name = name;
  cls->superclass = superclass;
  Class out = cls.get();
  r.classes.emplace(std::string(name), std::move(cls));
  return out;
}

void objc_registerClassPair(Class cls) {
  if (cls == nullptr) return;
  std::lock_guard lock(runtime().mu);
  cls->registered = true;
}

std::string class_getName(Class cls) { return cls ? cls->name : std::string("nil"); }

Class class_getSuperclass(Class cls) { return cls ? cls->superclass : nullptr; }

bool class_addMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (cls == nullptr || name == nullptr || imp == nullptr || types == nullptr) return false;
  std::lock_guard lock(runtime().mu);
  // emplace keeps an existing entry, so adding the same selector twice returns false and the first
  // IMP stays. A method of the same selector on a superclass does not block the add; it is
  // overridden.
  return cls->methods.emplace(name, objc_method{name, imp, types}).second;
}

Method class_getInstanceMethod(Class cls, SEL name) {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(runtime().mu);
  // The walk goes from cls upward, so the nearest definition wins.
  for (Class c = cls; c != nullptr; c = c->superclass) {
    auto found = c->methods.find(name);
    // This points into the map node, which stays valid because method maps never erase.
    if (found != c->methods.end()) return &found->second;
  }
  return nullptr;
}

IMP method_getImplementation(Method method) { return method ? method->imp : nullptr; }

std::string method_getTypeEncoding(Method method) { return method ? method->types : std::string(); }

Class object_getClass(id object) { return object ? object->isa : nullptr; }

bool isKindOfClass(id object, Class cls) {
  if (object == nil || cls == nullptr) return false;
  std::lock_guard lock(runtime().mu);
  // The walk starts at the object's own class, so an object counts as a kind of each of its
  // ancestors.
  for (Class c = object->isa; c != nullptr; c = c->superclass) {
    if (c == cls) return true;
  }
  return false;
}

Class platform_class(std::string_view name) {
  const std::string owned(name);
  // Example: the first call for "NSMenu" misses, then allocates the class under NSObject and
  // registers it; every later call returns that same Class.
  if (Class cls = objc_getClass(owned)) return cls;
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), owned.c_str(), 0);
  // If the name belongs to a class that is allocated but not registered, this second lookup also
  // returns nullptr.
  if (cls == nullptr) return objc_getClass(owned);  // made by another thread meanwhile
  objc_registerClassPair(cls);
  return cls;
}

Protocol* objc_getProtocol(std::string_view name) {
  auto& r = runtime();
  std::lock_guard lock(r.mu);
  auto found = r.protocols.find(name);
  return found == r.protocols.end() ? nullptr : found->second.get();
}

bool class_addProtocol(Class cls, Protocol* protocol) {
  if (cls == nullptr || protocol == nullptr) return false;
  std::lock_guard lock(runtime().mu);
  // A protocol is added to a class at most once; adding it again returns false.
  if (std::find(cls->protocols.begin(), cls->protocols.end(), protocol) != cls->protocols.end()) return false;
  cls->protocols.push_back(protocol);
  return true;
}

bool class_conformsToProtocol(Class cls, Protocol* protocol) {
  if (protocol == nullptr) return false;
  std::lock_guard lock(runtime().mu);
  for (Class c = cls; c != nullptr; c = c->superclass) {
    if (std::find(c->protocols.begin(), c->protocols.end(), protocol) != c->protocols.end()) return true;
  }
  return false;
}

std::string protocol_getName(Protocol* protocol) { return protocol ? protocol->name : std::string("nil"); }

std::vector<Protocol*> class_copyProtocolList(Class cls) {
  if (cls == nullptr) return {};
  std::lock_guard lock(runtime().mu);
  // This returns a copy of the class's own protocol list, without the inherited ones.
  return cls->protocols;
}

BlockBase::BlockBase() : objc_object(platform_class("NSBlock")) {}

id alloc(Class cls) {
  if (cls == nullptr) return nil;
  // An object made here holds nothing but its class; init hands it back unchanged.
  return new objc_object(cls);
}

id init(id object) { return object; }

// Only objects created with new, such as those from alloc, may be passed here.
void release(id object) { delete object; }

namespace detail {
// Prints the receiver's class name and the selector, then aborts, so this never returns.
void unrecognized(id receiver, SEL sel, std::string_view why) {
  std::fprintf(stderr, "-[%s %s]: %.*s\n", class_getName(object_getClass(receiver)).c_str(), sel_getName(sel).c_str(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}
}  // namespace detail

}  // namespace tolvane::macos
