#pragma once
#include "host/codex/cli/studio_turn_patch.h"
#include "host/codex/shared/server_paths.h"
