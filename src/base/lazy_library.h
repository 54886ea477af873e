// Definitions of a shared library's functions that load the library on the
// first call and pass every call on (src/base/lazy_curl.cpp,
// src/base/lazy_archive.cpp): a library most processes of this program never
// use then costs them no memory.
#pragma once

#include <dlfcn.h>

namespace base {

// The library's handle, opened once; nullptr when it cannot be loaded.
inline void* OpenLazyLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <class Fn>
Fn LazySymbol(void* lib, const char* name) {
  return lib ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

}  // namespace base

// One definition per function: the real one is looked up once, on the first
// call, through LIB (an expression giving the handle), and called with the
// same arguments; MISSING is returned when it cannot be found.
#define KOVRA_LAZY_FORWARD(lib, ret, name, params, args, missing) \
  extern "C" ret name params {                                    \
    using Fn = ret(*) params;                                     \
    static const Fn real = base::LazySymbol<Fn>(lib, #name);      \
    if (!real) return missing;                                    \
    return real args;                                             \
  }
#define KOVRA_LAZY_FORWARD_VOID(lib, name, params, args)     \
  extern "C" void name params {                              \
    using Fn = void(*) params;                               \
    static const Fn real = base::LazySymbol<Fn>(lib, #name); \
    if (real) real args;                                     \
  }
