#pragma once
#include "common/desktop/rtc_session.h"
#include "host/capture/screen_capture.h"
#include "host/model/host_snapshot.h"
