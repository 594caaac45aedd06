#include "core/trust/unlock_authority.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "services/lockeduse/daemon.h"
