#pragma once
// Shared libraries opened at run time.

namespace platform {

// Opens a shared library with lazy binding; null when it cannot be loaded. Never closed.
void* open_library(const char* name);

// The address of an exported symbol of an open library, or null.
void* find_symbol(void* library, const char* name);

}  // namespace platform
