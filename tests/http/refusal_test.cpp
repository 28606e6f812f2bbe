#include "http/refusal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/date.hpp"
#include "http/response.hpp"

namespace {

// Each refusal goes out as its entry says, the reason in its status line and
// in its body the same, with and without the body (an answer to HEAD).
TEST(RefusalTest, EachGoesOutAsItsEntrySays) {
  // A round that straddles a change of second is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string date(http::current_second().text);
    std::vector<std::string> answers;
    for (const http::refusal_answer& entry : http::refusals) {
      for (const bool omit_body : {false, true}) {
        std::string output;
        http::append_refusal(output, entry.fault, omit_body);
        answers.push_back(output);
      }
    }
    if (http::current_second().text != date) continue;
    std::size_t at = 0;
    for (const http::refusal_answer& entry : http::refusals) {
      SCOPED_TRACE(entry.text);
      const std::string body = std::string(entry.reason) + ": " + std::string(entry.text) + "\n";
      const std::string head = "HTTP/1.1 " + std::to_string(entry.status) + " " + std::string(entry.reason) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + date +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      EXPECT_EQ(answers[at++], head + body);
      EXPECT_EQ(answers[at++], head);
    }
    return;
  }
  FAIL() << "the second changed during every attempt";
}

// The cells of a Markdown table row "| a | b |", trimmed.
std::vector<std::string> cells_of(std::string_view row) {
  std::vector<std::string> cells;
  row.remove_prefix(1);
  while (!row.empty()) {
    const std::size_t end = row.find('|');
    std::string_view cell = row.substr(0, end);
    while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
    cells.emplace_back(cell);
    if (end == std::string_view::npos) break;
    row.remove_prefix(end + 1);
  }
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// A cell as the page writes it: code spans and the escapes Markdown needs
// taken away.
std::string plain(std::string cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size()) ++i;
    out += cell[i];
  }
  return out;
}

// docs/refusals.md shows the table of refusals: its first table has Status,
// Reason and Text columns (others may stand beside them) and one row per
// entry, in the entries' order.
TEST(RefusalTest, ThePageShowsTheTable) {
  std::ifstream page(PRICELIST_SOURCE_DIR "/docs/refusals.md");
  ASSERT_TRUE(page) << "cannot read docs/refusals.md";
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(page, line)) {
    if (line.rfind("|", 0) == 0) {
      rows.push_back(cells_of(line));
    } else if (!rows.empty()) {
      break;  // the first table ended
    }
  }
  ASSERT_GE(rows.size(), 2u) << "no table in docs/refusals.md";
  int status = -1, reason = -1, text = -1;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    std::string name = rows[0][i];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "status") status = static_cast<int>(i);
    if (name == "reason") reason = static_cast<int>(i);
    if (name == "text") text = static_cast<int>(i);
  }
  ASSERT_TRUE(status >= 0 && reason >= 0 && text >= 0) << "the table needs Status, Reason and Text columns";
  rows.erase(rows.begin(), rows.begin() + 2);  // the names and the alignment row
  ASSERT_EQ(rows.size(), http::refusals.size()) << "one row per refusal";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const http::refusal_answer& entry = http::refusals[i];
    SCOPED_TRACE(testing::Message() << "row " << i + 1 << ", " << entry.text);
    ASSERT_GT(rows[i].size(), static_cast<std::size_t>(std::max({status, reason, text})));
    EXPECT_EQ(plain(rows[i][status]), std::to_string(entry.status));
    EXPECT_EQ(plain(rows[i][reason]), entry.reason);
    EXPECT_EQ(plain(rows[i][text]), entry.text);
  }
}

}  // namespace
