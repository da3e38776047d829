/*
 * Reads two top-level values out of JSON text without building the whole document. ReadCallKeys
 * pushes the text through a parser that calls the handler for each event; the handler follows the
 * nesting depth and the current key to decide what to store. Text that is no object leaves both
 * keys empty, with no error reported.
 */
#include "common/call_keys.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

namespace lunvar {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Events of Boost.JSON's push parser; keeps the scalar values of "id" and
// "doc" directly inside the top-level object.
struct KeyHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  CallKeys keys;
  int depth = 0;
  bool topIsObject = false;
  std::string key;  // the current key of the top-level object
  std::string keyParts;
  std::string string;  // a text value in parts

  // Arrays raise the depth too, so depth 1 alone does not prove an object. In {"id":{"id":5}} the
  // 5 arrives at depth 2 and is ignored; of a repeated key the last kept value wins.
  std::optional<json::value>* Slot() {
    if (depth != 1 || !topIsObject) return nullptr;
    if (key == "id") return &keys.id;
    if (key == "doc") return &keys.doc;
    return nullptr;
  }
  bool Keep(json::value v) {
    if (auto* slot = Slot()) *slot = std::move(v);
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, error_code&) { return --depth, true; }
  bool on_object_begin(error_code&) {
    if (depth == 0) topIsObject = true;
    return ++depth, true;
  }
  bool on_object_end(std::size_t, error_code&) { return --depth, true; }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    string.append(s.data(), s.size());
    return true;
  }
  // Gets the final piece of a text. The buffer is cleared even if nothing was kept, or the next
  // text would start with this one.
  bool on_string(json::string_view s, std::size_t, error_code&) {
    string.append(s.data(), s.size());
    Keep(json::value(json::string_view(string)));
    string.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth == 1) keyParts.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (depth != 1) return true;
    keyParts.append(s.data(), s.size());
    key = std::move(keyParts);
    keyParts.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, error_code&) { return Keep(i); }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) { return Keep(u); }
  bool on_double(double d, json::string_view, error_code&) { return Keep(d); }
  // A boolean or null leaves the slot as it was, so {"id":null} ends like an object without id.
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

CallKeys ReadCallKeys(std::string_view text) {
  json::basic_parser<KeyHandler> parser(json::parse_options{});
  error_code ec;
  // The false says that no more text follows. A syntax error only ends the parse: {"id":7,! still
  // returns 7 for id.
  parser.write_some(false, text.data(), text.size(), ec);
  return std::move(parser.handler().keys);
}

}  // namespace lunvar
