/*
 * Reads and writes boxed TL objects, using the registry of constructors to turn an id into a
 * concrete type. A read takes the id, unpacks gzip_packed data if needed, looks the id up in a
 * hash table, checks the type, then lets the new object read its own fields. The sorted registry
 * and the table are built on first use and do not change afterwards.
 */
#include "mtproto/tl/object.hpp"

#include <algorithm>
#include <vector>

#include "mtproto/tl/gzip.hpp"
#include "mtproto/tl/registry.hpp"

namespace mtproto::tl {

namespace {

// All constructors and functions of both schemas, sorted by id.
const std::vector<ConstructorInfo>& sorted_registry() {
  // Built once, on the first call; IdTable keeps pointers into this vector, so it must not change
  // later.
  static const std::vector<ConstructorInfo> all = [] {
    std::vector<ConstructorInfo> v;
    for (const auto& chunk : detail::registry_chunks()) {
      v.insert(v.end(), chunk.begin(), chunk.end());
    }
    std::sort(v.begin(), v.end(),
              [](const ConstructorInfo& a, const ConstructorInfo& b) { return a.id < b.id; });
    return v;
  }();
  return all;
}

// Constructor ids hashed into a table of twice the registry's size or more (open addressing):
// a decoded answer looks up one id per object.
class IdTable {
 public:
  // The size is a power of two and at least twice the entry count, so empty slots remain and every
  // probe ends. With 1000 entries it is 2048, bits is 11 and shift_ is 21.
  IdTable() {
    const auto& all = sorted_registry();
    std::size_t size = 2;
    int bits = 1;
    while (size < all.size() * 2) {
      size <<= 1;
      ++bits;
    }
    slots_.assign(size, nullptr);
    mask_ = size - 1;
    shift_ = 32 - bits;
    for (const ConstructorInfo& info : all) {
      std::size_t i = slot_of(info.id);
      while (slots_[i] != nullptr) i = (i + 1) & mask_;
      slots_[i] = &info;
    }
  }
  // Walks on from the id's slot, wrapping at the end of the table, and returns null at the first
  // empty slot: insertion would have used that slot.
  const ConstructorInfo* find(std::uint32_t id) const {
    for (std::size_t i = slot_of(id);; i = (i + 1) & mask_) {
      const ConstructorInfo* info = slots_[i];
      if (info == nullptr || info->id == id) return info;
    }
  }

 private:
  // Multiplies modulo 2^32 and keeps the top bits, as many as the table size needs, so the result
  // is always a valid index.
  std::size_t slot_of(std::uint32_t id) const {
    return static_cast<std::size_t>((id * 0x9E3779B1u) >> shift_);
  }
  std::vector<const ConstructorInfo*> slots_;
  std::size_t mask_ = 0;
  int shift_ = 0;
};

}  // namespace

const ConstructorInfo* find_constructor(std::uint32_t id) {
  static const IdTable table;
  return table.find(id);
}

std::string_view constructor_name(std::uint32_t id) {
  const ConstructorInfo* info = find_constructor(id);
  return info != nullptr ? info->name : "";
}

// The two special types are tested first, as they have no entry of their own in the name table; an
// index beyond the table gives "?".
std::string_view type_name(TypeId type) {
  if (type == kAnyType) return "Object";
  if (type == kFunctionType) return "function";
  const auto names = detail::registry_type_names();
  return type < names.size() ? names[type] : "?";
}

std::string describe_constructor(std::uint32_t id) {
  const std::string_view name = constructor_name(id);
  return (name.empty() ? std::string("unknown constructor") : std::string(name)) + "#" + hex_id(id);
}

std::string_view Object::tl_name() const {
  return constructor_name(constructor_id());
}

Ptr<Object> read_object(Reader& r, TypeId expected) {
  // Fields can hold further objects, so this function recurses; the guard bounds the depth that
  // input can force.
  Reader::DepthGuard guard(r);
  const std::size_t at = r.position();
  const std::uint32_t id = r.read_u32();
  if (id == kGzipPackedId) {
    if (r.inside_gzip()) {
      throw TlError(TlError::Kind::limit_exceeded,
                  "gzip_packed nested in gzip_packed at offset " + std::to_string(at));
    }
    const Bytes inflated = gunzip(r.read_bytes_view(), r.limits().max_inflated_size);
    // inner reads from `inflated`, which must stay alive until the object is complete. The
    // expected type carries over to the object inside.
    Reader inner = r.nested_for_gzip(inflated);
    return read_object(inner, expected);
  }
  const ConstructorInfo* info = find_constructor(id);
  if (info == nullptr) {
    std::string msg = "unknown constructor 0x" + hex_id(id) + " at offset " + std::to_string(at);
    if (expected != kAnyType) msg += " where " + std::string(type_name(expected)) + " belongs";
    throw TlError(TlError::Kind::unknown_constructor, msg);
  }
  if (expected != kAnyType && info->type != expected) {
    throw TlError(TlError::Kind::unexpected_constructor,
                "expected " + std::string(type_name(expected)) + " at offset " +
                    std::to_string(at) + ", got " + describe_constructor(id));
  }
  // Owned before its fields are read, so an exception from read_bare() still frees it.
  Ptr<Object> obj(info->make());
  obj->read_bare(r);
  return obj;
}

// owner_id names the object whose field is missing in the error text; 0 stands for a vector
// element, which has no owner to name.
void write_object(Writer& w, const Object* obj, std::uint32_t owner_id) {
  if (obj == nullptr) {
    throw TlError(TlError::Kind::unencodable,
                owner_id != 0 ? "cannot write " + describe_constructor(owner_id) +
                                    ": a required object field is not set"
                              : std::string("cannot write a null object in a vector"));
  }
  obj->write(w);
}

void throw_unexpected(const Object* obj, std::string_view expected) {
  throw TlError(
      TlError::Kind::unexpected_constructor,
      "expected " + std::string(expected) + ", got " +
          (obj != nullptr ? describe_constructor(obj->constructor_id()) : std::string("nothing")));
}

Bytes serialize(const Object& obj) {
  Writer w;
  obj.write(w);
  return w.take();
}

// Reads one object of any type from the front of the data; bytes after it are left unread.
Ptr<Object> decode(std::span<const std::uint8_t> data, ReaderLimits limits) {
  Reader r(data, limits);
  return read_object(r, kAnyType);
}

}  // namespace mtproto::tl
