// Force-included into every C++ source of a clang build (see the top-level
// CMakeLists.txt); has no effect with GCC.
//
// Cap'n Proto 0.9.2's headers fail under clang 16 and later in C++20 mode:
// with __cpp_impl_three_way_comparison defined, kj/string.h declares
// comparison operators that clang's rewritten-candidate rules make ambiguous
// ("invalid operands to binary expression ('const char *' and
// 'kj::StringPtr')" in capnp/blob.h; fixed upstream in 1.0.1). Undefining the
// macro for the whole build breaks libstdc++, so: include the standard
// headers Cap'n Proto uses with the macro intact, then include the Cap'n
// Proto headers with it undefined. Their include guards keep every later
// include of them from seeing the macro again.
#pragma once

#if defined(__clang__) && defined(__cplusplus)

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <inttypes.h>
#include <iostream>
#include <list>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <utility>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma push_macro("__cpp_impl_three_way_comparison")
#undef __cpp_impl_three_way_comparison

#include <kj/array.h>
#include <kj/common.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <kj/memory.h>
#include <kj/string.h>
#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/common.h>
#include <capnp/generated-header-support.h>
#include <capnp/layout.h>
#include <capnp/list.h>
#include <capnp/message.h>
#include <capnp/orphan.h>
#include <capnp/serialize.h>

#pragma pop_macro("__cpp_impl_three_way_comparison")
#pragma clang diagnostic pop

#endif
