#pragma once
#include "host/desktop/rtc_session_parts.h"
#include "host/video/frame_source.h"
