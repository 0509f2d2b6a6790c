// kamvio-sync: the command-line front end (see cli/cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kms::cli::Run(args, stdin, stdout, stderr);
}
