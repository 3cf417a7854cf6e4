// Linked into every program of a g++ sanitizer tree (CMakeLists.txt): hands AddressSanitizer the
// globals of each translation unit without UndefinedBehaviorSanitizer's own check records.
//
// g++ 12 gives each UBSan check site a record (.Lubsan_data*, .Lubsan_type*) that UBSan's runtime
// alone reads, and AddressSanitizer guards those records like the program's own globals: four in
// five of the program's 44,000 globals are such records (nine in ten of half a million while the
// null, alignment and pointer-overflow checks were built). Their registration at each start
// (poisoning the redzones of each, one list node each) took over a third of the CPU time of a
// start then (0.29 s for `halyard --help`, 0.18 s without them), and the tests start the program,
// its helpers and the test programs thousands of times.
// The program's own globals, string literals included, keep their redzones and every check.
//
// The module constructors g++ emits call __asan_register_globals and, at exit,
// __asan_unregister_globals with the unit's descriptor array; a definition in the program comes
// before the runtime's, which the ones here call with the filtered array.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

// The runtime's descriptor of one global (__asan_global in its interface).
struct asan_global {
  const void* begin;
  size_t size;
  size_t size_with_redzone;
  const char* name;
  const char* module_name;
  size_t has_dynamic_init;
  void* location;
  size_t odr_indicator;
};

typedef void (*register_function)(struct asan_global*, size_t);

static register_function runtime_function(const char* name) {
  register_function found = (register_function)dlsym(RTLD_NEXT, name);
  if (found == NULL) {
    fprintf(stderr, "sanitizer_globals: the sanitizer runtime has no %s\n", name);
    abort();
  }
  return found;
}

static int ubsan_record(const char* name) {
  static const char prefix[] = "*.Lubsan_";
  if (name == NULL) return 0;
  for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
    if (name[i] != prefix[i]) return 0;
  }
  return 1;
}

// Each unit's array as registered: the runtime keeps pointers into the copy until it is
// unregistered.
struct registered {
  struct asan_global* unit;
  struct asan_global* kept;
  size_t count;
};
static struct registered units[8192];
static size_t unit_count;

void __asan_register_globals(struct asan_global* globals, size_t n) {
  static register_function runtime_register;
  if (runtime_register == NULL) runtime_register = runtime_function("__asan_register_globals");
  size_t count = 0;
  for (size_t i = 0; i < n; ++i)
    count += !ubsan_record(globals[i].name);
  if (count == n || unit_count == sizeof units / sizeof units[0]) {
    runtime_register(globals, n);
    return;
  }
  struct asan_global* kept = NULL;
  if (count > 0) {
    kept = mmap(NULL, count * sizeof *kept, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                0);
    if (kept == MAP_FAILED) {
      runtime_register(globals, n);
      return;
    }
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!ubsan_record(globals[i].name)) kept[at++] = globals[i];
    }
    runtime_register(kept, count);
  }
  units[unit_count].unit = globals;
  units[unit_count].kept = kept;
  units[unit_count].count = count;
  ++unit_count;
}

void __asan_unregister_globals(struct asan_global* globals, size_t n) {
  static register_function runtime_unregister;
  if (runtime_unregister == NULL)
    runtime_unregister = runtime_function("__asan_unregister_globals");
  for (size_t i = 0; i < unit_count; ++i) {
    if (units[i].unit == globals) {
      if (units[i].count > 0) runtime_unregister(units[i].kept, units[i].count);
      return;
    }
  }
  runtime_unregister(globals, n);
}
