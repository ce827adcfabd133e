// A program that starts `sleep 30` as its child, prints the child's pid on a line, and waits to be
// killed: the test that kills it starts it with an exec, never by forking its own threaded process.
#include <unistd.h>

#include <cstdio>

#include "support/child_process.hpp"

int main() {
  auto child = quorix::ChildProcess::spawn({"sleep", "30"});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
