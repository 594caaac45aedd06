// Capture reaching up into the host model.
#include "common/video/frame_source.h"
#include "host/model/host_model.h"
