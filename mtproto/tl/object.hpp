#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "mtproto/tl/error.hpp"
#include "mtproto/tl/object_pool.hpp"
#include "mtproto/tl/reader.hpp"
#include "mtproto/tl/writer.hpp"

namespace mtproto::tl {

// Index of a boxed TL type (User, messages_Dialogs, mt::Pong, ...) in the registry.
using TypeId = std::uint16_t;
inline constexpr TypeId kFunctionType = 0;  // the "type" of every function (request)
inline constexpr TypeId kAnyType = 0xffff;  // accepts any constructor or function

// One TL constructor or function. Generated structs derive from it through their
// type's base (e.g. api::user -> api::User -> Object); functions derive from Function.
struct Object {
  static constexpr TypeId TYPE_ID = kAnyType;

  virtual ~Object() = default;

  // Decoded answers are thousands of small objects made and freed together: they come from
  // the per-thread slot pool (object_pool.hpp), not from the general allocator. The virtual
  // destructor hands the most derived type's size to operator delete.
  static void* operator new(std::size_t size) { return detail::allocate_object(size); }
  static void operator delete(void* p, std::size_t size) noexcept { detail::free_object(p, size); }
  virtual std::uint32_t constructor_id() const = 0;
  // The fields without the constructor id.
  virtual void write_bare(Writer& w) const = 0;
  virtual void read_bare(Reader& r) = 0;

  // The boxed form: constructor id, then the fields.
  void write(Writer& w) const {
    w.write_u32(constructor_id());
    write_bare(w);
  }
  // The TL name ("messages.dialogsSlice", "pong").
  std::string_view tl_name() const;
};

// A function (an RPC request). Each generated function has `ResultCodec` and `Result`,
// the C++ type that tl::read_result<F>() returns for it.
struct Function : Object {
  static constexpr TypeId TYPE_ID = kFunctionType;
};

// Owning pointer to a TL object: what std::unique_ptr<T> is, minus the deleter
// machinery, which costs much compile time across thousands of generated structs.
// Converts from std::unique_ptr and to std::shared_ptr (`std::shared_ptr<T>(p.release())`).
template <class T>
class Ptr {
 public:
  Ptr() noexcept = default;
  Ptr(std::nullptr_t) noexcept {}
  explicit Ptr(T* p) noexcept : p_(p) {}
  Ptr(Ptr&& o) noexcept : p_(o.release()) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Ptr(Ptr<U>&& o)
  noexcept : p_(o.release()) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Ptr(std::unique_ptr<U>&& o)
  noexcept : p_(o.release()) {}
  Ptr& operator=(Ptr&& o) noexcept {
    reset(o.release());
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> Ptr& operator=(Ptr<U>&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  ~Ptr() { delete p_; }  // every T derives from Object, whose destructor is virtual

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const Ptr& p, std::nullptr_t) noexcept { return p.p_ == nullptr; }

  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) noexcept {
    T* old = p_;
    p_ = p;
    delete old;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
Ptr<T> make() {
  return Ptr<T>(new T());
}

// What the registry knows of one constructor or function id.
struct ConstructorInfo {
  std::uint32_t id;
  TypeId type;
  const char* name;
  Object* (*make)();
};

// nullptr for an id no schema entry has.
const ConstructorInfo* find_constructor(std::uint32_t id);
// The TL name, or "" when unknown.
std::string_view constructor_name(std::uint32_t id);
// The boxed type's name ("User", "messages.Dialogs"), "function" or "Object".
std::string_view type_name(TypeId type);
// "user#83314fca"-style text for messages; also for unknown ids.
std::string describe_constructor(std::uint32_t id);

// Reads one boxed object whose constructor must belong to `expected` (kAnyType: any
// constructor or function). gzip_packed is inflated transparently (not nested).
Ptr<Object> read_object(Reader& r, TypeId expected = kAnyType);

// Writes a boxed object; a null pointer is a programming error reported with the
// name of the constructor that was being written.
void write_object(Writer& w, const Object* obj, std::uint32_t owner_id);

namespace detail {
template <class T>
concept Constructor = requires {
  T::ID;
};
}  // namespace detail

// Whether `obj` is a T: T is either one constructor (checks the id) or a boxed type
// (checks that the constructor belongs to it). No RTTI involved.
template <class T>
bool is(const Object& obj) {
  if constexpr (detail::Constructor<T>) {
    return obj.constructor_id() == T::ID;
  } else if constexpr (T::TYPE_ID == kAnyType) {
    return true;
  } else {
    const ConstructorInfo* info = find_constructor(obj.constructor_id());
    return info != nullptr && info->type == T::TYPE_ID;
  }
}

// Checked casts: `if (auto* pong = tl::as<tl::mt::pong>(obj)) ...`.
template <class T, class B>
T* as(B* p) {
  return p != nullptr && is<T>(*p) ? static_cast<T*>(p) : nullptr;
}
template <class T, class B>
const T* as(const B* p) {
  return p != nullptr && is<T>(*p) ? static_cast<const T*>(p) : nullptr;
}
template <class T, class B>
auto as(const Ptr<B>& p) {
  return as<T>(p.get());
}

[[noreturn]] void throw_unexpected(const Object* obj, std::string_view expected);

// Moves ownership to a Ptr<T>, or throws tl::TlError(unexpected_constructor) naming
// both sides when `p` is null or not a T.
template <class T, class B>
Ptr<T> downcast(Ptr<B>&& p) {
  if (p == nullptr || !is<T>(*p)) {
    if constexpr (detail::Constructor<T>) {
      throw_unexpected(p.get(), constructor_name(T::ID));
    } else {
      throw_unexpected(p.get(), type_name(T::TYPE_ID));
    }
  }
  return Ptr<T>(static_cast<T*>(p.release()));
}

namespace detail {
// The boxed constructor T at the reader's position (its id already checked by the caller).
template <class T>
Object* read_new(Reader& r) {
  r.read_u32();
  Ptr<T> obj(new T);
  obj->T::read_bare(r);
  return obj.release();
}
}  // namespace detail

// Reads a boxed T (a boxed type or one exact constructor).
template <class T>
Ptr<T> read_boxed(Reader& r) {
  if constexpr (detail::Constructor<T>) {
    return downcast<T>(read_object(r, kAnyType));
  } else if constexpr (requires(Reader& x) { T::read_new(x); }) {
    // A generated type: its own switch over its constructor ids. Anything else (gzip_packed,
    // an id of another type or of none, too little data) takes the general path, which
    // knows what to say about it.
    if (r.remaining() >= 4) {
      const Reader::DepthGuard guard(r);
      if (Object* obj = T::read_new(r)) return Ptr<T>(static_cast<T*>(obj));
    }
    return Ptr<T>(static_cast<T*>(read_object(r, T::TYPE_ID).release()));
  } else {
    return Ptr<T>(static_cast<T*>(read_object(r, T::TYPE_ID).release()));
  }
}

// The boxed bytes of one object (a request to send, an answer of a test server).
Bytes serialize(const Object& obj);

// Decodes one boxed object from `data`; bytes after it are ignored.
Ptr<Object> decode(std::span<const std::uint8_t> data, ReaderLimits limits = {});
template <class T>
Ptr<T> decode_as(std::span<const std::uint8_t> data, ReaderLimits limits = {}) {
  Reader r(data, limits);
  return read_boxed<T>(r);
}

}  // namespace mtproto::tl
