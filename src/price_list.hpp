// The price list: money amounts, the price table, and the table's answer to
// HTTP requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

// An amount of money in dollars, held as one single-precision binary float.
struct dollars {
  float amount = 0;

  // "$" and the exact binary amount rounded to two decimals, halves to even:
  // "$5.00", "$0.12" for 0.125, "$-2.50", and "$-0.00" for a tiny negative.
  std::string String() const;
};

// The price table: item names, compared byte for byte, mapped to prices. It
// is filled before serving starts and only read afterwards, so any number of
// requests may read it at once without a lock. The answers' texts are made
// as items go in, so that a request only copies them.
class database {
 public:
  // Adds an item; returns false and changes nothing if the name is taken.
  bool insert(std::string item, dollars price);

  // The price of `item`, or nothing when the table does not hold it.
  std::optional<dollars> find(std::string_view item) const;

  // Walks every (item, price) pair once, in no particular order.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Answers one request: "/list" lists the table, "/price?item=NAME" gives
  // one price, anything else is 404.
  void ServeHTTP(http::response_writer& w, const http::request& req) const;

 private:
  // One place of the lookup table: an item's hash and its position in
  // items_ plus one, or 0 where the place is free.
  struct slot {
    std::uint64_t hash = 0;
    std::size_t entry = 0;
  };

  // Where `item` is in items_ plus one, or 0 when the table does not hold it.
  std::size_t entry_of(std::string_view item) const;

  // Records the item at `entry` (position plus one) with its `hash` in the
  // first free place of its probe sequence.
  void place(std::uint64_t hash, std::size_t entry);

  // Answers a price request with this query: the price line of its first
  // "item", or 404.
  void answer_price(http::response_writer& w, std::string_view raw_query) const;

  // The same, for a query whose item takes decoding to find.
  void answer_decoded_price(http::response_writer& w, std::string_view raw_query) const;

  // The items in the order they went in: the walk, and the list's order.
  std::vector<std::pair<std::string, dollars>> items_;
  // Each item's "%s\n" of its price ("$5.00\n"): what a price request answers.
  std::vector<std::string> price_lines_;
  // Open addressing, probed linearly: a power-of-two count of places, at
  // most half of them taken, so that a probe soon meets the item or a free
  // place; none while the table is empty (also once moved from). A lookup
  // compares hashes first and names only when they agree.
  std::vector<slot> slots_;
  // "%s: %s\n" of each item and its price, in the order of the walk.
  std::string list_body_;
};
