#include <exception>
#include <iostream>

#include "cli/cli.h"

int main(int argc, char** argv) {
  kv::cli::Args args(argv + 1, argv + argc);
  try {
    return kv::cli::Main(args);
  } catch (const std::exception& e) {
    std::cerr << "panic: " << e.what() << "\n\n";
    return 2;
  } catch (...) {
    std::cerr << "panic: unknown exception\n\n";
    return 2;
  }
}
