// A game that includes the umbrella alone, opens the library's namespace and
// keeps variables of its own under names the library once gave its internals.

#include <quillmarigold/quillmarigold.hpp>

using namespace qm;

int id;
int clist;
int get;
int post;
int start_client;
int parse_key;
int add_node;

int main() {
  id = 3;
  clist = 4;
  get = post = start_client = parse_key = add_node = 0;
  json_encoder e;
  ini_encoder(&e);
  add_integer(&e, "sum", id + clist + get + post + start_client + parse_key + add_node);
  const std::string text = json_encode(&e);
  clean_json_encoder(&e);
  // The object API comes with the umbrella too.
  const server unstarted;
  return text == "{\"sum\": 7}" && unstarted.request_port() == 0 ? 0 : 1;
}
