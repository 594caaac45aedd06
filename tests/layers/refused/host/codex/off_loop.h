#pragma once
#include "platform/runtime/task.h"
