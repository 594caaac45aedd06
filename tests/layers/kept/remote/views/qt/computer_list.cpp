// A qt/ folder is part of its area: remote/views.
#include "common/relay/relay_session.h"
#include "platform/runtime/event_loop.h"
#include "remote/pairing/device_pairing.h"
#include "remote/views/computer_list_model.h"
