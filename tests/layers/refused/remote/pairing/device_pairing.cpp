// The device reaching into the host.
#include "common/relay/relay_session.h"
#include "host/relay/pairing_store.h"
