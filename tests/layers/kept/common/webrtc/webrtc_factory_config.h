#pragma once
#include "core/base/bytes.h"
#include "platform/webrtc/peer_connection.h"
