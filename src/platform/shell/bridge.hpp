// The bridge between the page and the core, as text: the script that gives
// the page `window.lunvarBridge`, the messages the page posts, and the
// scripts that carry replies and events back. No GTK here, so it can be
// tested on its own (against a real JavaScript engine).
//
// Page → core (script message handler "lunvar", one JSON text per message):
//   {"id": n, "doc": d, "method": "Name", "args": [...]}   a call
//   {"window": "minimise" | "toggleMaximise" | "close" | "startDrag"}
// Core → page (evaluated in the page):
//   window.__lunvarBridgeReceive({"doc": d, "id": n, "ok": true, "value": v})
//   window.__lunvarBridgeReceive({"doc": d, "id": n, "ok": false, "error": "text"})
//   window.__lunvarBridgeReceive({"event": "name", "args": [...]})
// `doc` is a random number drawn once per document: a reply meant for a
// document that has since been replaced is not taken for one of the new
// document's calls.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace lunvar::platform::shell {

// The name of the script message handler the page posts to.
inline constexpr char kMessageHandler[] = "lunvar";

// The script injected at the start of every document of the top frame.
std::string_view BridgeScript();

enum class WindowOp { Minimise, ToggleMaximise, Close, StartDrag };

struct PageCall {
  boost::json::value id;   // echoed in the reply
  boost::json::value doc;  // echoed in the reply
  std::string method;
  boost::json::array args;
};

// A call that cannot be made (unreadable JSON, no method name, arguments that
// are not a list) but whose id is known: it is answered with `error`.
struct BadCall {
  boost::json::value id;
  boost::json::value doc;
  std::string error;
};

using PageMessage = std::variant<PageCall, WindowOp, BadCall>;

// Reads one message from the page; an error for anything malformed that
// carries no call id.
Result<PageMessage> ParseMessage(std::string_view text);

// The reply to a call: the method's value, or its error's text.
boost::json::value ReplyMessage(const PageCall& call, const Result<boost::json::value>& result);
boost::json::value ReplyMessage(const BadCall& call);

// An event with its arguments. The page's handlers receive the one argument
// itself, or the whole list when there are none or several.
boost::json::value EventMessage(std::string_view event, boost::json::array args);

// The script that hands `message` to the page's bridge.
std::string ReceiveScript(const boost::json::value& message);

// JSON text that can be pasted into a script (or an HTML page) as it is: '<',
// '>', '&', U+2028 and U+2029 are written as \u escapes, and bytes that are
// not UTF-8 become U+FFFD. Non-ASCII text otherwise stays UTF-8.
std::string ScriptSafeJSON(const boost::json::value& value);

}  // namespace lunvar::platform::shell
