#pragma once
#include "core/codec/json_fwd.h"
