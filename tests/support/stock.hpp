// The stock table the program serves, for tests and fuzz targets.
#pragma once

#include "price_list.hpp"

// "shoes" at 50 and "socks" at 5, inserted in that order, as the program
// fills its table; built once and only read afterwards.
inline const database& stock() {
  static const database table = [] {
    database filled;
    filled.insert("shoes", dollars{50});
    filled.insert("socks", dollars{5});
    return filled;
  }();
  return table;
}
