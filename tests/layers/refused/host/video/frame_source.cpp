// The video area reaching up into the desktop session.
#include "host/desktop/rtc_session.h"
#include "host/webrtc/webrtc_factory_config.h"
