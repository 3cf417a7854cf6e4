/*
 * Thin wrappers over dlopen and dlsym; RTLD_LAZY leaves functions unresolved until first called.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

void* open_library(const char* name) {
  return ::dlopen(name, RTLD_LAZY);
}

void* find_symbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

}  // namespace platform
