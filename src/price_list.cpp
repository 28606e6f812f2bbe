#include "price_list.hpp"

#include "text/format.hpp"

std::string dollars::String() const { return text::format("$%.2f", amount); }

bool database::insert(std::string item, dollars price) { return items_.emplace(std::move(item), price).second; }

std::optional<dollars> database::find(std::string_view item) const {
  const auto found = items_.find(item);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void database::ServeHTTP(http::response_writer& w, const http::request& req) const {
  const std::string_view path = req.url.path();
  if (path == "/list") {
    for (const auto& [item, price] : items_) w.write(text::format("%s: %s\n", item, price));
    return;
  }
  if (path == "/price") {
    const std::string item = http::first_query_value(req.url.raw_query(), "item");
    if (const std::optional<dollars> price = find(item)) {
      w.write(text::format("%s\n", *price));
      return;
    }
    w.set_status(404);
    w.write(text::format("no such item: %q\n", item));
    return;
  }
  w.set_status(404);
  w.write(text::format("no such page: %s\n", req.url));
}
