#pragma once
#include "common/webrtc/webrtc_factory_config.h"
