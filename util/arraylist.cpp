#include "util/arraylist.hpp"

#include <cstring>
#include <new>

namespace qm {

namespace {

// The given name is measured once; each filed name's length is its string's
// own, compared before any byte. Whole-text equality: a name never matches a
// longer or shorter text.
arraylist_node* find(const arraylist* table, const char* name) {
  if (name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  for (arraylist_node* node = table->first; node != nullptr; node = node->next) {
    if (node->name.size() == length && std::memcmp(node->name.data(), name, length) == 0) {
      return node;
    }
  }
  return nullptr;
}

void unlink(arraylist* table, arraylist_node* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    table->first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    table->last = node->prev;
  }
  delete node;
  --table->count;
}

}  // namespace

void arraylist_ini(arraylist* table) {
  table->first = nullptr;
  table->last = nullptr;
  table->count = 0;
}

arraylist_node* arraylist_add(arraylist* table, const char* name, request_handler handler) {
  if (name == nullptr) return nullptr;
  // Made before the old entry goes, so a failed allocation leaves the table as it was.
  arraylist_node* node = nullptr;
  try {
    node = new arraylist_node{name, handler, nullptr, nullptr};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (arraylist_node* old = find(table, name)) unlink(table, old);

  node->prev = table->last;
  if (table->last != nullptr) {
    table->last->next = node;
  } else {
    table->first = node;
  }
  table->last = node;
  ++table->count;
  return node;
}

arraylist_node* arraylist_search(const arraylist* table, const char* name) {
  return find(table, name);
}

int32_t arraylist_call(const arraylist* table, const char* name, int32_t client_id,
                       json_parser* body) {
  const arraylist_node* node = find(table, name);
  if (node == nullptr || node->handler == nullptr) return -1;
  return node->handler(client_id, body);
}

void arraylist_delete(arraylist* table, arraylist_node* entry) {
  if (table->first == nullptr || entry == nullptr) return;
  unlink(table, entry);
}

int32_t arraylist_remove(arraylist* table, const char* name) {
  arraylist_node* node = find(table, name);
  if (node == nullptr) return 0;
  unlink(table, node);
  return 1;
}

void arraylist_clean(arraylist* table) {
  arraylist_node* node = table->first;
  while (node != nullptr) {
    arraylist_node* next = node->next;
    delete node;
    node = next;
  }
  arraylist_ini(table);
}

}  // namespace qm
