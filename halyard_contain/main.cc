// halyard-contain PROGRAM [ARGUMENT...]: runs PROGRAM so that nothing it starts outlives it (in a
// pid namespace of its own, platform/contain.h). Every delegated child run starts through it, so
// it is kept small: a start of this program is part of each child's start.
#include <stdio.h>

#include "agent_subrun/key_handover.h"
#include "platform/contain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "halyard-contain: usage: halyard-contain PROGRAM [ARGUMENT...]\n");
    return 71;
  }
  platform::contain(argv + 1, "halyard-contain", agent_subrun::key_handover_env);
}
