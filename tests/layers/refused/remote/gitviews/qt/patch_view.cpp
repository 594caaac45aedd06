// A git review widget reaching the conversation views above it, and the
// chat client below it.
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/gitviews/git_patch_page.h"
