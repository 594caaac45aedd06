// A view in a qt/ folder reaching up into the program, and a widget
// reaching the chat client below it.
#include "remote/app/remote_program.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/computer_list_model.h"
#include "remote/pairing/device_pairing.h"
