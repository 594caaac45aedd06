#pragma once
#include "tools/codexshim/shim.h"
#include "host/codex/codex_rpc_message.h"
