// The price list: money amounts, the price table, and the table's answer to
// HTTP requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
  // An item's price and its answer.
  struct priced {
    dollars price;
    std::string price_line;  // "%s\n" of the price ("$5.00\n")
  };
  // Hashes views too, so that a lookup takes the name as a view; FNV-1a. The
  // walk and the list go in this table's order, which the answers have
  // always shown.
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a's 64-bit offset basis and prime
      for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
      return static_cast<std::size_t>(hash);
    }
  };
  using table = std::unordered_map<std::string, priced, name_hash, std::equal_to<>>;

 public:
  // Gives each (item, price) pair of the walk.
  class walk_iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = std::pair<const std::string&, dollars>;

    walk_iterator() = default;
    explicit walk_iterator(table::const_iterator at) : at_(at) {}
    value_type operator*() const { return {at_->first, at_->second.price}; }
    walk_iterator& operator++() {
      ++at_;
      return *this;
    }
    walk_iterator operator++(int) { return walk_iterator(at_++); }
    bool operator==(const walk_iterator&) const = default;

   private:
    table::const_iterator at_;
  };

  // Adds an item; returns false and changes nothing if the name is taken.
  bool insert(std::string item, dollars price);

  // The price of `item`, or nothing when the table does not hold it.
  std::optional<dollars> find(std::string_view item) const;

  // Walks every (item, price) pair once, in no particular order.
  walk_iterator begin() const { return walk_iterator(items_.begin()); }
  walk_iterator end() const { return walk_iterator(items_.end()); }

  // Answers one request: "/list" lists the table, "/price?item=NAME" gives
  // one price, anything else is 404.
  void ServeHTTP(http::response_writer& w, const http::request& req) const;

 private:
  // Answers a price request with this query: the price line of its first
  // "item", or 404.
  void answer_price(http::response_writer& w, std::string_view raw_query) const;

  // Answers with the price line of `item`, or 404.
  void answer_item(http::response_writer& w, std::string_view item) const;

  table items_;
  // "%s: %s\n" of each item and its price, in the order of the walk.
  std::string list_body_;
};
