// The tables the tests work out by hand: digit d at key positions d, d+16, d+32, d+48 and IV
// positions d, d+16, so the key is 0123456789abcdef four times and the IV the same twice.
#pragma once

#include "package/key_tables.hpp"

#include <map>
#include <string>

namespace test_support {

position_tables hand_worked_tables();

// As a tables file: a comment on line 1, key row d on line 2 + d, IV row d on line 18 + d. A row
// named in rows_replaced ("key 1") is that line instead, or left out for "".
std::string hand_worked_tables_text(const std::map<std::string, std::string>& rows_replaced = {});

} // namespace test_support
