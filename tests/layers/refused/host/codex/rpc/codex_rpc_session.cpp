// The transport code reaching up into the broker.
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_rpc_session.h"
