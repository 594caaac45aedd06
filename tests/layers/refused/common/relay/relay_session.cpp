// Common code reaching into both programs.
#include "common/relay/relay_session.h"
#include "host/keychain/keychain_store.h"
#include "remote/pairing/paired_computer_store.h"
