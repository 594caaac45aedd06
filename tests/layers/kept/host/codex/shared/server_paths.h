#pragma once
#include "host/codex/rpc/rpc_value.h"
