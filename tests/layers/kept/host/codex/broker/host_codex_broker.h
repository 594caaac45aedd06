#pragma once
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/rpc_value.h"
#include "host/desktop/rtc_session.h"
