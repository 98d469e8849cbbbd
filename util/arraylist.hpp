#pragma once
// A handler table: request handlers filed under resource names, one table per
// request method, kept as a doubly linked list in filing order.

#include <cstdint>
#include <string>

namespace qm {

struct json_parser;
using request_handler = int32_t (*)(int32_t client_id, json_parser* body);

struct arraylist_node {
  std::string name;
  request_handler handler;
  arraylist_node* prev;
  arraylist_node* next;
};

struct arraylist {
  arraylist_node* first = nullptr;
  arraylist_node* last = nullptr;
  int32_t count = 0;
};

void arraylist_ini(arraylist* table);
// Filing a name that is present replaces its entry and moves it to the end.
arraylist_node* arraylist_add(arraylist* table, const char* name, request_handler handler);
arraylist_node* arraylist_search(const arraylist* table, const char* name);
// The handler's result, or -1 when no entry has the name.
int32_t arraylist_call(const arraylist* table, const char* name, int32_t client_id,
                       json_parser* body);
void arraylist_delete(arraylist* table, arraylist_node* entry);
int32_t arraylist_remove(arraylist* table, const char* name);
void arraylist_clean(arraylist* table);

}  // namespace qm
