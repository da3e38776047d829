// The keys that match a reply to a call ("id", and the bridge's "doc"), read
// from a call's JSON text even when the text as a whole cannot be parsed (a
// lone surrogate escape, a break-off): whatever stood before the fault is
// still known, so the caller can be told its call failed.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace lunvar {

struct CallKeys {
  std::optional<boost::json::value> id;   // a number or a text
  std::optional<boost::json::value> doc;  // a number or a text
};

// The values of the top-level keys "id" and "doc" of an object text, as far
// as it can be read.
CallKeys ReadCallKeys(std::string_view text);

}  // namespace lunvar
