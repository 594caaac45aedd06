#pragma once
#include "host/codex/rpc_value.h"
