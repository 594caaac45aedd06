#include "tools/terminal/frame_stream.h"
