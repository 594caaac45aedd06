#pragma once
#include "host/codex/rpc/codex_rpc_session.h"
