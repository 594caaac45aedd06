#pragma once
#include "host/video/frame_source.h"
