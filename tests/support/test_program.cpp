// kestrova as the tests run it: the shipped program's code with the tests' switches.
#include "support/test_switches.h"

int main(int argc, char** argv) {
  return kv::cli::RunProgram(argc, argv, kv::testing::ApplyTestSwitches);
}
