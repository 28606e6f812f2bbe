#include "price_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/url.hpp"
#include "support/stock.hpp"

namespace {

TEST(DollarsTest, StringRoundsTheExactBinaryValue) {
  const struct {
    float amount;
    std::string_view want;
  } cases[] = {
      {50, "$50.00"},
      {5, "$5.00"},
      {0, "$0.00"},
      // Exact halves go to the even digit.
      {0.125f, "$0.12"},
      {0.375f, "$0.38"},
      {-0.125f, "$-0.12"},
      // 2.675f is 2.67499995..., 0.1f is 0.10000000149...
      {2.675f, "$2.67"},
      {0.1f, "$0.10"},
      // 0.045f is 0.04500000178...: above the half, although the shortest
      // decimal "0.045" would round to even 0.04.
      {0.045f, "$0.05"},
      {-2.5f, "$-2.50"},
      // A negative amount that rounds to zero keeps its sign.
      {-0.001f, "$-0.00"},
      {-0.0f, "$-0.00"},
      // No digit grouping, every integer digit of the binary value.
      {1e10f, "$10000000000.00"},
      {FLT_MAX, "$340282346638528859811704183484516925440.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dollars{c.amount}.String(), c.want);
  }
}

TEST(DatabaseTest, InsertRefusesATakenName) {
  database db;
  EXPECT_TRUE(db.insert("shoes", dollars{50}));
  EXPECT_TRUE(db.insert("socks", dollars{5}));
  EXPECT_FALSE(db.insert("shoes", dollars{1}));
  // The refused insert left the first price.
  ASSERT_TRUE(db.find("shoes").has_value());
  EXPECT_EQ(db.find("shoes")->amount, 50);
}

// What a request is answered with for `target`: status and body.
std::pair<int, std::string> answer_for(const database& db, std::string_view target);

TEST(DatabaseTest, AnEmptyTableListsNothingAndPricesNothing) {
  const database empty;
  EXPECT_FALSE(empty.find("").has_value());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(answer_for(empty, "/list"), std::make_pair(200, std::string()));
  EXPECT_EQ(answer_for(empty, "/price?item=socks"), std::make_pair(404, std::string("no such item: \"socks\"\n")));
}

// The answers' texts are made as items go in, and a table made from another
// carries them: copied, assigned, moved or move-assigned, with the original
// gone, it answers as the original did. (A name longer than a string's own
// small buffer puts its bytes, and its list line's, on the heap.)
TEST(DatabaseTest, ATableMadeFromAnotherAnswersAsItDid) {
  const std::string long_name = "a name longer than a word";
  const auto original = [&] {
    database table;
    EXPECT_TRUE(table.insert(long_name, dollars{7}));
    EXPECT_TRUE(table.insert("socks", dollars{5}));
    return table;
  };
  const std::string list = answer_for(original(), "/list").second;
  std::vector<database> made;
  {
    database from = original();
    made.push_back(from);  // copied
    database assigned;
    assigned = from;
    made.push_back(std::move(assigned));
    made.push_back(std::move(from));  // moved
    database move_assigned;
    move_assigned = original();
    made.push_back(std::move(move_assigned));
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "table " << i);
    EXPECT_EQ(answer_for(made[i], "/list"), std::make_pair(200, list));
    EXPECT_EQ(answer_for(made[i], "/price?item=a+name+longer+than+a+word"), std::make_pair(200, std::string("$7.00\n")));
    EXPECT_EQ(answer_for(made[i], "/price?item=socks"), std::make_pair(200, std::string("$5.00\n")));
    EXPECT_EQ(answer_for(made[i], "/price?item=a+name+longer+than+a+wore").first, 404);
  }
}

TEST(DatabaseTest, FindComparesNamesByteForByte) {
  const database db = stock();
  const struct {
    std::string_view name;
    std::optional<float> want;
  } cases[] = {
      {"shoes", 50},
      {"socks", 5},
      {"Shoes", std::nullopt},
      {"shoes ", std::nullopt},
      {" shoes", std::nullopt},
      {"shoe", std::nullopt},
      {std::string_view("shoes\0", 6), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    const std::optional<dollars> got = db.find(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->amount, *c.want);
    }
  }
}

TEST(DatabaseTest, WalkYieldsEachStockPairOnce) {
  const database db = stock();
  std::map<std::string, float> seen;
  int visits = 0;
  for (const auto& [item, price] : db) {
    seen[item] = price.amount;
    ++visits;
  }
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(seen, (std::map<std::string, float>{{"shoes", 50}, {"socks", 5}}));
}

// Names that differ from one another in one byte, at every length from the
// empty name to a few words: the base name of each length, and it with each
// byte in turn made NUL or 0xFF.
std::vector<std::string> names_a_byte_apart() {
  std::vector<std::string> names;
  for (std::size_t size = 0; size <= 20; ++size) {
    const std::string base(size, 'n');
    names.push_back(base);
    for (std::size_t at = 0; at < size; ++at)
      for (const char byte : {'\0', '\xff'}) {
        std::string name = base;
        name[at] = byte;
        names.push_back(name);
      }
  }
  return names;
}

// What our code adds to the map: the hash over every byte of a name and the
// lookup by view, NUL and 0xFF bytes included, and the list made again at
// every insert, so that it follows the walk as the map grows and rehashes.
TEST(DatabaseTest, KeepsManyNamesApartByteForByte) {
  const std::vector<std::string> names = names_a_byte_apart();
  database db;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(names[i]));
    ASSERT_TRUE(db.insert(names[i], dollars{static_cast<float>(i)}));
  }
  std::map<std::string, float> want;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(names[i]));
    EXPECT_FALSE(db.insert(names[i], dollars{-1}));
    const std::optional<dollars> got = db.find(names[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->amount, static_cast<float>(i));
    want[names[i]] = static_cast<float>(i);
  }
  for (std::size_t size = 1; size <= 21; ++size) {
    for (const std::string& absent : {std::string(size, 'm'), std::string(size, 'n') + '\x01'}) {
      SCOPED_TRACE(testing::PrintToString(absent));
      EXPECT_FALSE(db.find(absent).has_value());
    }
  }
  // The walk gives each item once, and the list follows the walk.
  std::map<std::string, float> walked;
  std::string lines;
  for (const auto& [item, price] : db) {
    EXPECT_TRUE(walked.emplace(item, price.amount).second) << testing::PrintToString(item);
    lines += item + ": " + price.String() + "\n";
  }
  EXPECT_EQ(walked, want);
  std::string body;
  http::response_writer w(body);
  http::url list;
  ASSERT_TRUE(http::parse_target("/list", list));
  db.ServeHTTP(w, http::request{"GET", list});
  EXPECT_EQ(body, lines);
}

struct answer {
  int status;
  std::string body;
};

std::pair<int, std::string> answer_for(const database& db, std::string_view target) {
  std::string body;
  http::response_writer w(body);
  http::url url;
  EXPECT_TRUE(http::parse_target(target, url)) << target;
  db.ServeHTTP(w, http::request{"GET", url});
  return {w.status(), body};
}

// Serves one request for `target` (as it stands on the request line) and
// records the answer.
answer serve(const database& db, std::string_view method, std::string_view target) {
  http::url url;
  if (!http::parse_target(target, url)) {
    ADD_FAILURE() << "target does not parse: " << target;
    return {};
  }
  std::string body;
  http::response_writer w(body);
  db.ServeHTTP(w, http::request{method, url});
  return {w.status(), body};
}

// The body's lines, each with its "\n", sorted; a tail without "\n" counts
// as one more line.
std::vector<std::string> sorted_lines(std::string_view body) {
  std::vector<std::string> lines;
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('\n'), body.size() - 1);
    lines.emplace_back(body.substr(0, end + 1));
    body.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ServeHTTPTest, AnswersEachTarget) {
  const database db = stock();
  const struct {
    std::string_view target;
    int status;
    std::vector<std::string> lines;  // in any order
  } cases[] = {
      {"/list", 200, {"shoes: $50.00\n", "socks: $5.00\n"}},
      {"/li%73t", 200, {"shoes: $50.00\n", "socks: $5.00\n"}},
      {"/price?item=socks", 200, {"$5.00\n"}},
      {"/price?item=shoes", 200, {"$50.00\n"}},
      {"/price?item=hat", 404, {"no such item: \"hat\"\n"}},
      // An absent or empty item is the empty name.
      {"/price", 404, {"no such item: \"\"\n"}},
      {"/price?", 404, {"no such item: \"\"\n"}},
      {"/price?item=", 404, {"no such item: \"\"\n"}},
      {"/price?other=socks", 404, {"no such item: \"\"\n"}},
      // The first value counts.
      {"/price?item=socks&item=hat", 200, {"$5.00\n"}},
      {"/price?item=so%63ks", 200, {"$5.00\n"}},
      {"/price?it%65m=shoes&item=socks", 200, {"$50.00\n"}},
      {"/price?item=Socks", 404, {"no such item: \"Socks\"\n"}},
      // A pair holding ";" is skipped, so no item is left.
      {"/price?item=socks;x", 404, {"no such item: \"\"\n"}},
      {"/price?item=a%22b", 404, {"no such item: \"a\\\"b\"\n"}},
      {"/price?item=a%0Ab", 404, {"no such item: \"a\\nb\"\n"}},
      {"/price?item=a+b", 404, {"no such item: \"a b\"\n"}},
      {"/list/", 404, {"no such page: /list/\n"}},
      {"/LIST", 404, {"no such page: /LIST\n"}},
      {"/", 404, {"no such page: /\n"}},
      {"/price/", 404, {"no such page: /price/\n"}},
      {"/shoes?size=9", 404, {"no such page: /shoes?size=9\n"}},
      {"/list?", 200, {"shoes: $50.00\n", "socks: $5.00\n"}},
      {"/nope?", 404, {"no such page: /nope?\n"}},
      {"/a%20b", 404, {"no such page: /a%20b\n"}},
      {"http://localhost:8000/nope?x=1", 404, {"no such page: http://localhost:8000/nope?x=1\n"}},
      {"http://localhost:8000/price?item=socks", 200, {"$5.00\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const answer got = serve(db, "GET", c.target);
    EXPECT_EQ(got.status, c.status);
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_lines(got.body), want) << "body: " << got.body;
  }
}

// The list's order is the walk's, in no promised order, but it is what the
// server has always answered for its own table, and answers stay as they were.
TEST(ServeHTTPTest, ListsTheShippedTableAsItAlwaysHas) {
  EXPECT_EQ(serve(stock(), "GET", "/list").body, "socks: $5.00\nshoes: $50.00\n");
}

TEST(ServeHTTPTest, IgnoresTheMethod) {
  const database db = stock();
  for (const std::string_view target : {"/list", "/price?item=socks", "/price?item=hat", "/nope"}) {
    const answer get = serve(db, "GET", target);
    for (const std::string_view method : {"POST", "PUT", "DELETE", "HEAD", "BREW"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      const answer got = serve(db, method, target);
      EXPECT_EQ(got.status, get.status);
      EXPECT_EQ(got.body, get.body);
    }
  }
}

}  // namespace
