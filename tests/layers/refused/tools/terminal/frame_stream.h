#pragma once
#include "tools/codexshim/shim.h"
#include "host/codex/rpc/codex_rpc_message.h"
