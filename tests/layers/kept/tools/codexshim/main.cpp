#include "host/codex/shared/server_paths.h"
#include "platform/runtime/event_loop.h"
#include "tools/codexshim/shim.h"
