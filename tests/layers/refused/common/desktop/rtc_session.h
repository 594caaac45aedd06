#pragma once
#include "common/video/frame_source.h"
#include "common/webrtc/webrtc_factory_config.h"
