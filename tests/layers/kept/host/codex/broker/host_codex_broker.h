#pragma once
#include "common/desktop/rtc_session.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/rpc_value.h"
