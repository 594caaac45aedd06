#pragma once
#include "core/base/bytes.h"
#include "host/webrtc/webrtc_factory_config.h"
#include "platform/video/pixel_buffer.h"
