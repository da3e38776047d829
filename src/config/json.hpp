// The JSON form of Config and Server, shared by the file, the import and
// the interface's calls, and a two-space pretty printer.
//
// Decoding follows the rules of the file: keys match in any letter case (the
// last of several spellings wins), unknown keys are ignored, a null list reads
// as an empty list, a null text or flag keeps its value, a value of the wrong
// JSON type is an error ("cannot unmarshal number into field servers.id of
// type string"). A list replaces the whole list: each element decodes onto a
// fresh record.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "config/config.hpp"

namespace lunvar::config {

// Keys in field order; the token as it is in memory (plain). Lists are arrays,
// never null.
boost::json::value ToJSON(const Server& server);
boost::json::value ToJSON(const Config& cfg);

// Decodes `v` onto `cfg`: keys present replace, keys absent keep. A JSON null
// as a whole changes nothing; any other non-object is an error. On error `cfg`
// may be partly changed.
Status Decode(const boost::json::value& v, Config& cfg);

// Decodes `v` onto Default() (the interface's record).
Result<Config> FromJSON(const boost::json::value& v);

// Parses one JSON text (nothing but white space may follow it). The error text
// is the parser's, with the byte offset: "syntax error at offset 12".
Result<boost::json::value> ParseJSON(std::string_view text);

// Two blanks per level, no prefix, "key": value, object keys in their stored
// order, empty arrays and objects as [] and {}, no trailing newline. Strings
// are escaped as boost::json::serialize does.
std::string PrettyPrint(const boost::json::value& v);

// PrettyPrint(ToJSON(cfg)): the file's text (with the token replaced by its
// protected form beforehand) and the configuration export.
std::string EncodeIndented(const Config& cfg);

namespace detail {
// Readers of single fields, for the import's older JSON format. `field` names
// the key in error texts.
bool KeyIs(std::string_view key, std::string_view name);
Status ReadString(const boost::json::value& v, std::string_view field, std::string& out);
Status ReadBool(const boost::json::value& v, std::string_view field, bool& out);
}  // namespace detail

}  // namespace lunvar::config
