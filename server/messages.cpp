/*
 * Turns a message_id into one formatted log line and hands it to write_error_line. The id indexes
 * a constant table giving the number and text to print; report and report_socket differ only in
 * whether the latest socket failure's text is appended. The line is built in a buffer on the
 * caller's stack, so concurrent callers share no formatting state here.
 */
#include "server/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "log/error.hpp"
#include "net/server_udp.hpp"

namespace qm {

namespace {

struct server_message {
  int32_t line;
  const char* text;
};

// Indexed directly by message_id, so entries must stand in the enum's order: MSG_CLIENT_THREAD is
// 7 and picks the eighth entry, number 105.
constexpr server_message MESSAGES[] = {
    {36, "Le client n'existe pas"},
    {42, "Erreur lors de la reception d'une requete du client"},
    {70, "Impossible de recevoir le demande de recherche"},
    {76, "Impossible de repondre à la recherche"},
    {99, "Impossible d'etablir la connexion TCP"},
    {102, "Trop de clients pour cette adresse, connexion refusée"},
    {103, "Plus de descripteurs disponibles, connexion refusée"},
    {105, "Impossible de créer le thread CLient"},
    {132, "Impossible de créer le serveur UDP"},
    {136, "Impossible de bind le serveur UDP"},
    {141, "Impossible de créer le thread UDP"},
    {156, "Impossible de créer les serveurs TCP"},
    {160, "Impossible de bind les serveurs TCP"},
    {165, "Impossible de créer le thread TCP"},
    {181, "Impossible de recevoire les données du client"},
    {195, "Methode incorrect"},
    {204, "Aucune ressource demandée"},
    {213, "Absence de parametre en POST"},
    {219, "Impossible de parser le JSON"},
    {222, "Requete trop lente, abandonnée"},
    {227, "Impossible d'executer le callback"},
    {244, "Le client n'existe pas"},
    {254, "Impossible de repondre à la requete du client"},
    {276, "Impossible de notifier le client"},
};
// Catches an entry added on one side only; two swapped entries keep the count and still compile.
static_assert(std::size(MESSAGES) == MSG_COUNT);

// The short form, or with the text of the latest socket failure the long
// form. One write per line, so the lines of different threads never
// interleave; the tabled texts keep every line far below the buffer's size.
void write_report(message_id m, bool with_socket_text) {
  char line[512];
  // serrno is read only in the long form, at formatting time.
  const int length =
      with_socket_text
          ? std::snprintf(line, sizeof line,
                          "Erreur dans le fichier quillmarigold_server ligne %d, %s : %s\n",
                          MESSAGES[m].line, MESSAGES[m].text, serrlib[serrno.load()])
          : std::snprintf(line, sizeof line,
                          "Erreur dans le fichier quillmarigold_server ligne %d, %s\n",
                          MESSAGES[m].line, MESSAGES[m].text);
  if (length <= 0) return;
  // snprintf returns the length the whole text needed, even when cut: 600 would be passed on as
  // 511, leaving out the terminating null.
  write_error_line("quillmarigold_server", MESSAGES[m].line, line,
                   std::min(sizeof line - 1, size_t(length)));
}

}  // namespace

const char* message_text(message_id m) {
  return MESSAGES[m].text;
}

void report(message_id m) {
  write_report(m, false);
}

void report_socket(message_id m) {
  write_report(m, true);
}

}  // namespace qm
