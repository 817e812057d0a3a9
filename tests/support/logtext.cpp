/*
 * Strips time stamps with one regular expression, whose first group puts back the newline before a
 * stamp.
 */
#include "support/logtext.h"

#include <regex>

namespace kvtest {

std::string Unstamped(const std::string& output) {
    static const std::regex stamp(R"((^|\n)\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\]-)");
    return std::regex_replace(output, stamp, "$1");
}

}  // namespace kvtest
