#pragma once
// The record every user-facing failure travels as. The catalog lookup that words
// it (`tr`, `problem_message`, `problem_line`) lives beside it in this module.

#include <map>
#include <string>

namespace vesmer {

struct Problem {
  std::string key;                          // a catalog key fixed in the program
  std::map<std::string, std::string> args;  // placeholder name -> value, ascending byte order
  std::string detail;                       // the failing part's own words; may be empty
};

inline Problem make_problem(std::string key) { return Problem{std::move(key), {}, {}}; }

}  // namespace vesmer
