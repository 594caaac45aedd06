// halvix-codex-shim: see shim.h.
#include "tools/codexshim/shim.h"

int main(int argc, char** argv) { return hx::shim::shimMain(argc, argv); }
