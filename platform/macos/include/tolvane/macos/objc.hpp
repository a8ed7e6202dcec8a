// Stand-in for the platform's object runtime: classes defined at run time, instance methods
// looked up by selector (the class first, then its superclasses), and message sends. The names
// follow the runtime's own functions so that code written against it reads the same; the types
// are ours. Every function may be called from any thread (one lock guards the class table).
//
// Implementations (IMP) are plain function pointers whose first two parameters are the receiver
// and the selector; class_addMethod takes them cast to IMP, msg_send casts them back after
// checking the method's type encoding ("v@:@": returns nothing, takes one object).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::macos {

struct objc_class;
struct objc_selector;
struct objc_method;
struct objc_protocol;

// Every object: its class. Records of the AppKit layer derive from it.
struct objc_object {
  objc_class* isa = nullptr;
  objc_object() = default;
  explicit objc_object(objc_class* cls) : isa(cls) {}
  objc_object(const objc_object&) = delete;
  objc_object& operator=(const objc_object&) = delete;
  virtual ~objc_object() = default;
};

using id = objc_object*;
using Class = objc_class*;
using SEL = const objc_selector*;
using Method = const objc_method*;
using IMP = void (*)();
using Protocol = objc_protocol;
inline constexpr std::nullptr_t nil = nullptr;

// Selectors: one per name, for the life of the process.
SEL sel_registerName(std::string_view name);
std::string sel_getName(SEL sel);

// A registered class by name; nullptr when none.
Class objc_getClass(std::string_view name);
// A new class pair that is not registered yet; nullptr when a class of that name exists (or is
// being defined) or the name is empty. `extra_bytes` is accepted and unused.
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
std::string class_getName(Class cls);
Class class_getSuperclass(Class cls);
// Adds the method to `cls` itself; false when `cls` already has its own method of that name
// (which stays as it is) or an argument is missing. A superclass's method may be overridden.
bool class_addMethod(Class cls, SEL name, IMP imp, const char* types);
// The method that instances of `cls` answer `name` with: its own or a superclass's; nullptr when none.
Method class_getInstanceMethod(Class cls, SEL name);
IMP method_getImplementation(Method method);
std::string method_getTypeEncoding(Method method);
Class object_getClass(id object);
// -isKindOfClass:: the object's class is `cls` or one of its subclasses (nil is of no class).
bool isKindOfClass(id object, Class cls);
// A class of the platform's own (a direct subclass of NSObject), made and registered on first use.
Class platform_class(std::string_view name);

// Protocols: the runtime knows the platform's protocols "NSObject" and
// "UNUserNotificationCenterDelegate" from the start; objc_getProtocol answers nullptr for others.
Protocol* objc_getProtocol(std::string_view name);
// Adds the protocol to the class; false when an argument is missing or the class has it already.
bool class_addProtocol(Class cls, Protocol* protocol);
bool class_conformsToProtocol(Class cls, Protocol* protocol);
std::string protocol_getName(Protocol* protocol);
// The protocols added to `cls` itself, in the order they were added.
std::vector<Protocol*> class_copyProtocolList(Class cls);

// "alloc" and "init" of a class defined at run time: a new instance, and the instance itself.
// Instances live until released.
id alloc(Class cls);
id init(id object);
void release(id object);

// ---------------------------------------------------------------- blocks

// A block: a callable object, passed as an object argument (encoding "@?"). It may be called from
// any thread; like a completion handler of the platform it does its work on every call, and the
// callee decides how often to call it (the stand-ins count the calls for tests). A block that the
// platform passes to a method lives for that call only.
struct BlockBase : objc_object {
  BlockBase();
};

template <class... A>
class Block final : public BlockBase {
 public:
  explicit Block(std::function<void(A...)> body) : body_(std::move(body)) {}
  void operator()(A... args) {
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    if (body_) body_(args...);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::function<void(A...)> body_;
  mutable std::mutex mu_;
  int calls_ = 0;
};

// ---------------------------------------------------------------- message sends

namespace detail {
template <class T>
constexpr std::string_view encode() {
  if constexpr (std::is_void_v<T>) {
    return "v";
  } else if constexpr (std::is_same_v<T, SEL>) {
    return ":";
  } else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<BlockBase, std::remove_pointer_t<T>>) {
    return "@?";
  } else if constexpr (std::is_convertible_v<T, id>) {
    return "@";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "B";
  } else if constexpr (std::is_same_v<T, long>) {
    return "q";
  } else if constexpr (std::is_same_v<T, unsigned long>) {
    return "Q";
  } else if constexpr (std::is_same_v<T, int>) {
    return "i";
  } else {
    static_assert(sizeof(T) == 0, "no type encoding for this type");
  }
}
// Stops the process: a message the receiver does not understand, or one whose types differ.
[[noreturn]] void unrecognized(id receiver, SEL sel, std::string_view why);
}  // namespace detail

// The encoding of a method returning R and taking A... after the receiver and the selector.
template <class R, class... A>
std::string type_encoding() {
  std::string out(detail::encode<R>());
  out += "@:";
  (out += ... += detail::encode<A>());
  return out;
}

// Sends `sel` to `receiver`: nil answers nothing (a zero value); a receiver without the method, or
// a method of other types, stops the process as the platform does.
template <class R, class... A>
R msg_send(id receiver, SEL sel, A... args) {
  if (receiver == nil) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  Method method = class_getInstanceMethod(object_getClass(receiver), sel);
  if (method == nullptr) detail::unrecognized(receiver, sel, "unrecognized selector");
  if (method_getTypeEncoding(method) != type_encoding<R, A...>()) {
    detail::unrecognized(receiver, sel, "types " + method_getTypeEncoding(method) + " expected " + type_encoding<R, A...>());
  }
  auto fn = reinterpret_cast<R (*)(id, SEL, A...)>(method_getImplementation(method));
  return fn(receiver, sel, args...);
}

}  // namespace tolvane::macos
