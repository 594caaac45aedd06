// A view in a qt/ folder reaching up into the program.
#include "remote/app/remote_program.h"
#include "remote/pairing/device_pairing.h"
#include "remote/views/computer_list_model.h"
