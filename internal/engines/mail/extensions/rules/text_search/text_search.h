// Whether a text holds a phrase: a sequence of words, each of which may carry
// a leading or trailing star, compared without regard to case.
#pragma once

#include <string_view>

namespace orvo::engines::mail::extensions::rules::text_search {

bool Match(std::string_view text, std::string_view phrase);

// Whether the text word fits the pattern word ("inv*", "*voice", "*voi*").
bool wordMatch(std::string_view pattern, std::string_view word);

}  // namespace orvo::engines::mail::extensions::rules::text_search
