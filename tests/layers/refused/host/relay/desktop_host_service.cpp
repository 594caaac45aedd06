// The host reaching into the device.
#include "common/relay/relay_session.h"
#include "remote/pairing/device_pairing.h"
