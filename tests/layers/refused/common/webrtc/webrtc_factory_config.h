#pragma once
// The WebRTC settings reaching up into the desktop session.
#include "common/desktop/rtc_session.h"
