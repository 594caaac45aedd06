// A stand-in for a program's start-up in the lease tests: takes the
// single-instance lease on the folder in argv[1] and the file named argv[2]
// as the host does, prints "held" once it holds it, and keeps it until its
// standard input closes.
#include <unistd.h>

#include <iostream>

#include "platform/runtime/host_instance_lease.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (const auto status = hx::HostInstanceLease::exitStatusForStartUp(argv[1], argv[2], std::cerr)) {
    return *status;
  }
  std::cout << "held" << std::endl;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
