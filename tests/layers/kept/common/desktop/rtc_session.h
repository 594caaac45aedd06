#pragma once
#include "common/desktop/rtc_session_parts.h"
#include "common/video/frame_source.h"
#include "common/webrtc/webrtc_factory_config.h"
