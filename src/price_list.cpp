#include "price_list.hpp"

#include "http/query.hpp"
#include "text/format.hpp"

namespace {

// Answers 404 for a price request whose item the table lacks.
[[gnu::noinline]] void answer_no_such_item(http::response_writer& w, std::string_view item) {
  w.set_status(404);
  w.write(text::format("no such item: %q\n", item));
}

// Writes the whole answer `body`. Out of line, like the 404 answers, so that
// ServeHTTP only compares the path and passes the request on.
[[gnu::noinline]] void answer_with(http::response_writer& w, std::string_view body) { w.write(body); }

// Answers 404 for a target no route takes.
[[gnu::noinline]] void answer_no_such_page(http::response_writer& w, const http::url& url) {
  w.set_status(404);
  w.write(text::format("no such page: %s\n", url));
}

}  // namespace

std::string dollars::String() const { return text::format("$%.2f", amount); }

bool database::insert(std::string item, dollars price) {
  if (items_.contains(item)) return false;
  std::string price_line = text::format("%s\n", price);
  items_.emplace(std::move(item), priced{price, std::move(price_line)});
  // An insert may reorder the walk, so the list is made again in the new order.
  list_body_.clear();
  for (const auto& [name, listed] : *this) list_body_ += text::format("%s: %s\n", name, listed);
  return true;
}

std::optional<dollars> database::find(std::string_view item) const {
  const auto found = items_.find(item);
  if (found == items_.end()) return std::nullopt;
  return found->second.price;
}

// Inlined in answer_price, of which it is most.
[[gnu::always_inline]] inline void database::answer_item(http::response_writer& w, std::string_view item) const {
  if (const auto found = items_.find(item); found != items_.end()) return w.write(found->second.price_line);
  answer_no_such_item(w, item);
}

void database::answer_price(http::response_writer& w, std::string_view raw_query) const {
  std::string decoded;  // most queries name the item as it stands, and leave it empty
  answer_item(w, http::first_query_value(raw_query, "item", decoded));
}

void database::ServeHTTP(http::response_writer& w, const http::request& req) const {
  const std::string_view path = req.url.path();
  if (path == "/price") return answer_price(w, req.url.raw_query());
  if (path == "/list") return answer_with(w, list_body_);
  answer_no_such_page(w, req.url);
}
