#pragma once

// Link between the runtime and the generated tables; not for use by other layers.

#include <span>

#include "mtproto/tl/object.hpp"

namespace mtproto::tl::detail {

// Each generated source contributes one table of the constructors it defines.
std::span<const std::span<const ConstructorInfo>> registry_chunks();
// Names of the boxed types, indexed by TypeId.
std::span<const char* const> registry_type_names();

}  // namespace mtproto::tl::detail
