#include "price_list.hpp"

#include "text/format.hpp"

std::string dollars::String() const { return text::format("$%.2f", amount); }

bool database::insert(std::string item, dollars price) {
  const auto [added, fresh] = items_.emplace(std::move(item), price);
  if (!fresh) return false;
  price_lines_.emplace(added->first, text::format("%s\n", price));
  // An insert may reorder the walk, so the list is made again in the new order.
  list_body_.clear();
  for (const auto& [name, listed] : items_) list_body_ += text::format("%s: %s\n", name, listed);
  return true;
}

std::optional<dollars> database::find(std::string_view item) const {
  const auto found = items_.find(item);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void database::ServeHTTP(http::response_writer& w, const http::request& req) const {
  const std::string_view path = req.url.path();
  if (path == "/list") {
    w.write(list_body_);
    return;
  }
  if (path == "/price") {
    std::string decoded;  // holds the name only when decoding changed its bytes
    const std::string_view item = http::first_query_value(req.url.raw_query(), "item", decoded);
    if (const auto found = price_lines_.find(item); found != price_lines_.end()) {
      w.write(found->second);
      return;
    }
    w.set_status(404);
    w.write(text::format("no such item: %q\n", item));
    return;
  }
  w.set_status(404);
  w.write(text::format("no such page: %s\n", req.url));
}
