#include <cstdio>

// The command tree joins here once the run environment exists; until then the program only
// names itself.
int main() {
  std::puts("halyard 0.1.0");
  return 0;
}
