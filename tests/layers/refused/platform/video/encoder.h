#pragma once
#include "common/video/frame_source.h"
