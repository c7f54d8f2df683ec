#include "cli/cli.h"

int main(int argc, char** argv) { return kv::cli::RunProgram(argc, argv, {}); }
