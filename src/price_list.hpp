// The price list: money amounts, the price table, and the table's answer to
// HTTP requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  database() = default;
  // Lookups point into the table's own names, so a copy points them into its own.
  database(const database& other);
  database& operator=(const database& other);
  database(database&&) = default;
  database& operator=(database&&) = default;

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
  // entries_ plus one, or 0 where the place is free.
  struct slot {
    std::uint64_t hash = 0;
    std::size_t entry = 0;
  };

  // What a lookup finds of an item: its name and price (in items_, whose
  // nodes stay where they are) and its price answer.
  struct entry {
    const std::pair<const std::string, dollars>* item;
    std::string price_line;  // "%s\n" of the price ("$5.00\n")
  };

  // Where `item` is in entries_ plus one, or 0 when the table does not hold it.
  std::size_t entry_of(std::string_view item) const;

  // Records the item at `entry` (position plus one) with its `hash` in the
  // first free place of its probe sequence.
  void place(std::uint64_t hash, std::size_t entry);

  // Answers a price request with this query: the price line of its first
  // "item", or 404.
  void answer_price(http::response_writer& w, std::string_view raw_query) const;

  // Answers with the price line of `item`, or 404.
  void answer_item(http::response_writer& w, std::string_view item) const;

  // Hashing views lets the walk's table take a name view; FNV-1a. The walk
  // and the list go in this table's order, which the answers have always
  // shown.
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a's 64-bit offset basis and prime
      for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
      return static_cast<std::size_t>(hash);
    }
  };

  // The items, as the walk gives them.
  std::unordered_map<std::string, dollars, name_hash, std::equal_to<>> items_;
  // The items in the order they went in, for lookups.
  std::vector<entry> entries_;
  // Open addressing, probed linearly: a power-of-two count of places, at
  // most half of them taken, so that a probe soon meets the item or a free
  // place; none while the table is empty (also once moved from). A lookup
  // compares hashes first and names only when they agree.
  std::vector<slot> slots_;
  // "%s: %s\n" of each item and its price, in the order of the walk.
  std::string list_body_;
};
