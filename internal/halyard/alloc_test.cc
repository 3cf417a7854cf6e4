#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef HALYARD_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace alloc_test {

namespace {

#ifdef HALYARD_WITH_MIMALLOC
TEST(Allocator, NewAndMallocComeFromMimalloc) {
  auto boxed = std::make_unique<std::string>(100, 'x');
  void* raw = std::malloc(4096);
  EXPECT_TRUE(mi_is_in_heap_region(boxed.get()));
  EXPECT_TRUE(mi_is_in_heap_region(boxed->data()));
  EXPECT_TRUE(mi_is_in_heap_region(raw));
  std::free(raw);
}

// The program itself must run on mimalloc too: asked to be verbose, mimalloc lists its options
// at start, which only happens when it is loaded and in use.
TEST(Allocator, ProgramRunsOnMimalloc) {
  std::string command = std::string("MIMALLOC_VERBOSE=1 ") + HALYARD_EXE + " 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  pclose(pipe);
  EXPECT_NE(output.find("mimalloc: option"), std::string::npos) << output;
}
#else
TEST(Allocator, SanitizerBuildUsesItsOwnAllocator) {
  GTEST_SKIP() << "mimalloc is off under ASan";
}
#endif

}  // namespace

}  // namespace alloc_test
