// Connections of one loop in order of their last progress, most recent first,
// as an intrusive doubly linked list: moving a connection to the front and
// taking the quietest from the back are O(1) and allocate nothing.
#pragma once

#include <cstddef>

namespace net {

// The links a connection carries to sit in a recency_list (or in no list).
struct recency_link {
  recency_link* newer = nullptr;
  recency_link* older = nullptr;
};

class recency_list {
 public:
  recency_list() { head_.newer = head_.older = &head_; }
  recency_list(const recency_list&) = delete;
  recency_list& operator=(const recency_list&) = delete;

  // Puts `link` at the front as the most recently active; it may already be in
  // this list, or in none.
  void touch(recency_link& link) {
    if (link.newer != nullptr) unlink(link);
    link.older = head_.older;
    link.newer = &head_;
    head_.older->newer = &link;
    head_.older = &link;
    ++size_;
  }

  // Takes `link` out; it must be in this list.
  void remove(recency_link& link) {
    unlink(link);
    link.newer = link.older = nullptr;
  }

  // The link with the oldest progress, or nullptr when the list is empty.
  recency_link* quietest() const { return head_.newer == &head_ ? nullptr : head_.newer; }

  // The next link towards the most recent one, or nullptr after it.
  recency_link* newer_than(const recency_link& link) const { return link.newer == &head_ ? nullptr : link.newer; }

  std::size_t size() const { return size_; }

 private:
  void unlink(recency_link& link) {
    link.newer->older = link.older;
    link.older->newer = link.newer;
    --size_;
  }

  // A sentinel: head_.older is the most recent link, head_.newer the quietest.
  recency_link head_;
  std::size_t size_ = 0;
};

}  // namespace net
