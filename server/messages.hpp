#pragma once
// The server core's log lines: one table of fixed line numbers and texts.

namespace qm {

enum message_id {
  MSG_NO_CLIENT_THREAD,
  MSG_REQUEST_FAILED,
  MSG_UDP_RECEIVE,
  MSG_UDP_ANSWER,
  MSG_TCP_ACCEPT,
  MSG_ADDRESS_FULL,
  MSG_NO_DESCRIPTOR,
  MSG_CLIENT_THREAD,
  MSG_UDP_CREATE,
  MSG_UDP_BIND,
  MSG_UDP_THREAD,
  MSG_TCP_CREATE,
  MSG_TCP_BIND,
  MSG_TCP_THREAD,
  MSG_READ,
  MSG_METHOD,
  MSG_NO_RESOURCE,
  MSG_NO_BODY,
  MSG_BAD_JSON,
  MSG_TOO_SLOW,
  MSG_HANDLER,
  MSG_NO_CLIENT_REPLY,
  MSG_REPLY,
  MSG_NOTIFY,
  MSG_COUNT,
};

// The tabled text of m, as its line writes it.
const char* message_text(message_id m);

// "Erreur dans le fichier quillmarigold_server ligne N, <text>\n", in one write.
void report(message_id m);
// The same with " : " and the text of the latest socket failure; called
// right after the failing socket call.
void report_socket(message_id m);

}  // namespace qm
