#include "price_list.hpp"

#include <algorithm>
#include <cstring>

#include "text/format.hpp"

namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15;  // 2^64 over the golden ratio, odd

// Spreads every bit of `word` over the low bits, which pick a table place.
std::uint64_t mix(std::uint64_t word) {
  word *= golden;
  return word ^ (word >> 32);
}

template <class Word>
Word load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A hash of a name of any bytes. Names are a few bytes long: whole words of
// them are mixed at once, the last one to eight bytes as one word (two
// overlapping halves, or the first, middle and last byte), with the length
// apart. Up to eight bytes that word holds every byte, and each step is one
// to one, so two names of one length up to eight bytes have equal hashes
// only if they are equal. Inlined: it is most of a lookup.
[[gnu::always_inline]] inline std::uint64_t hash_name(std::string_view name) {
  const char* at = name.data();
  std::size_t left = name.size();
  std::uint64_t hash = mix(left);
  for (; left > 8; left -= 8, at += 8) hash = mix(hash ^ load<std::uint64_t>(at));
  std::uint64_t tail = 0;
  if (left >= 4) {
    tail = load<std::uint32_t>(at) | std::uint64_t{load<std::uint32_t>(at + left - 4)} << 32;
  } else if (left > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(at[i])}; };
    tail = byte(0) | byte(left / 2) << 8 | byte(left - 1) << 16;
  }
  return mix(hash ^ tail);
}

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

// Inlined into the price answer, where a call would cost a good part of
// the lookup itself.
[[gnu::always_inline]] inline std::size_t database::entry_of(std::string_view item) const {
  if (slots_.empty()) return 0;
  const std::uint64_t hash = hash_name(item);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const slot& candidate = slots_[at];
    if (candidate.entry == 0) return 0;
    if (candidate.hash != hash) continue;
    // Equal hashes of short names of one length are equal names.
    const std::string& name = entries_[candidate.entry - 1].item->first;
    if (name.size() == item.size() && (item.size() <= 8 || std::memcmp(name.data(), item.data(), item.size()) == 0))
      return candidate.entry;
  }
}

void database::place(std::uint64_t hash, std::size_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].entry != 0) at = (at + 1) & mask;
  slots_[at] = slot{hash, entry};
}

database::database(const database& other)
    : items_(other.items_), entries_(other.entries_), slots_(other.slots_), list_body_(other.list_body_) {
  for (entry& copied : entries_) copied.item = &*items_.find(copied.item->first);
}

database& database::operator=(const database& other) {
  if (this != &other) *this = database(other);
  return *this;
}

bool database::insert(std::string item, dollars price) {
  if (entry_of(item) != 0) return false;
  std::string price_line = text::format("%s\n", price);
  if (2 * (entries_.size() + 1) > slots_.size()) {
    // Twice the places (eight at first), each item placed anew by its kept hash.
    std::vector<slot> old = std::exchange(slots_, std::vector<slot>(std::max<std::size_t>(8, 2 * slots_.size())));
    for (const slot& taken : old)
      if (taken.entry != 0) place(taken.hash, taken.entry);
  }
  const std::uint64_t hash = hash_name(item);
  const auto added = items_.emplace(std::move(item), price).first;
  entries_.push_back({&*added, std::move(price_line)});
  place(hash, entries_.size());
  // An insert may reorder the walk, so the list is made again in the new order.
  list_body_.clear();
  for (const auto& [name, listed] : items_) list_body_ += text::format("%s: %s\n", name, listed);
  return true;
}

std::optional<dollars> database::find(std::string_view item) const {
  const std::size_t entry = entry_of(item);
  if (entry == 0) return std::nullopt;
  return entries_[entry - 1].item->second;
}

// Inlined at both of its calls in answer_price: the common one is most
// of a price answer.
[[gnu::always_inline]] inline void database::answer_item(http::response_writer& w, std::string_view item) const {
  if (const std::size_t entry = entry_of(item); entry != 0) return w.write(entries_[entry - 1].price_line);
  answer_no_such_item(w, item);
}

void database::answer_price(http::response_writer& w, std::string_view raw_query) const {
  // Most queries name the item as it stands: found in place, with no string
  // to decode it into. The others are read again, decoding.
  if (const std::optional<std::string_view> item = http::undecoded_first_query_value(raw_query, "item"))
    return answer_item(w, *item);
  std::string decoded;
  answer_item(w, http::first_query_value(raw_query, "item", decoded));
}

void database::ServeHTTP(http::response_writer& w, const http::request& req) const {
  const std::string_view path = req.url.path();
  if (path == "/price") return answer_price(w, req.url.raw_query());
  if (path == "/list") return answer_with(w, list_body_);
  answer_no_such_page(w, req.url);
}
