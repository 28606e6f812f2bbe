// The price list: money amounts, the price table, and the table's answer to
// HTTP requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // Hashing views lets lookups take the decoded name without a copy. Names
  // are a few bytes long: FNV-1a hashes them in a few instructions a byte,
  // where the library's hash, made for long strings, costs several times that.
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a's 64-bit offset basis and prime
      for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
      return static_cast<std::size_t>(hash);
    }
  };
  template <class Value>
  using name_map = std::unordered_map<std::string, Value, name_hash, std::equal_to<>>;

  name_map<dollars> items_;
  // Each item's "%s\n" of its price ("$5.00\n"): what a price request answers.
  name_map<std::string> price_lines_;
  // "%s: %s\n" of each item and its price, in the order a walk gives them.
  std::string list_body_;
};
