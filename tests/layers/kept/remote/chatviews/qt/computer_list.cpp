// A qt/ folder is part of its area: remote/chatviews, over remote/gitviews.
#include "common/relay/relay_session.h"
#include "platform/runtime/event_loop.h"
#include "remote/chatviews/computer_list_model.h"
#include "remote/gitviews/qt/view_style.h"
#include "remote/pairing/device_pairing.h"
