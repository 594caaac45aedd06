// Makes a virtual display, switches the physical displays off, says "ready"
// on standard output and waits to be killed: the run whose end the next start
// must clean up after.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/display/virtual_display_bridge.h"
#include "platform/display/randr_display_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: display_crash_helper DISPLAY SAVED-ARRANGEMENT\n");
    return 2;
  }
  auto bridge = std::make_unique<hx::VirtualDisplayBridge>(hx::display::RandrDisplayServer::open(argv[1]), argv[2]);
  if (const auto failure = bridge->createWidth(1280, 720, false)) {
    std::fprintf(stderr, "create: %s\n", failure->c_str());
    return 1;
  }
  if (const auto failure = bridge->deactivatePhysicalDisplays()) {
    std::fprintf(stderr, "deactivate: %s\n", failure->c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
