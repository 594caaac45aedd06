#pragma once
#include "common/webrtc/webrtc_factory_config.h"
#include "core/base/bytes.h"
#include "platform/video/pixel_buffer.h"
