#include "core/base/bytes.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "host/lockeduse/locked_use_service_client.h"
#include "services/privacyguard/curtain.h"
