/*
 * Turns page messages into typed requests, and core results into scripts the page can run. The
 * injected script numbers each call and keeps its promise pending; the posted text goes through
 * ParseMessage, and ReplyMessage echoes id and doc so that the script from ReceiveScript settles
 * the right promise. Events go back the same way, with a name instead of an id. The functions here
 * keep no state between calls: pending calls and event handlers live in the page.
 */
#include "platform/shell/bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>

#include "common/call_keys.hpp"
#include "common/utf8.hpp"

namespace lunvar::platform::shell {

namespace json = boost::json;

namespace {

// Installs the bridge once per document and does nothing where the message handler is absent. doc
// is a whole number from 1 to 4503599627370496, small enough for a JavaScript number to hold
// exactly. A reply removes its entry from pending before settling it, so a repeated reply is
// ignored, as is one with another doc. Events go over a copy of the handler set, so a handler may
// cancel itself while it runs, and one that throws does not stop the rest.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.lunvarBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.lunvar;
  if (!channel) return;

  const doc = Math.floor(Math.random() * 4503599627370496) + 1;
  const ops = ['minimise', 'toggleMaximise', 'close', 'startDrag'];
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  const receive = (m) => {
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      const set = handlers.get(m.event);
      if (!set) return;
      const args = Array.isArray(m.args) ? m.args : [];
      const payload = args.length === 1 ? args[0] : args;
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (err) {
          console.error('lunvarBridge: a handler of "' + m.event + '" failed:', err);
        }
      }
      return;
    }
    if (m.doc !== doc) return;
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.value === undefined ? null : m.value);
    else call.reject(new Error(String(m.error)));
  };
  Object.defineProperty(window, '__lunvarBridgeReceive', { value: receive });

  const bridge = {
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        if (typeof method !== 'string' || method === '') {
          reject(new TypeError('lunvarBridge.call: the method name must be a non-empty text'));
          return;
        }
        const id = nextId++;
        let text;
        try {
          // id and doc first: a reply can be matched even when the arguments
          // cannot be read by the core.
          text = JSON.stringify({ id, doc, method, args });
        } catch (err) {
          reject(err instanceof Error ? err : new Error(String(err)));
          return;
        }
        pending.set(id, { resolve, reject });
        try {
          channel.postMessage(text);
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err : new Error(String(err)));
        }
      });
    },
    on(event, handler) {
      if (typeof handler !== 'function') {
        throw new TypeError('lunvarBridge.on: the handler must be a function');
      }
      const name = String(event);
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      // A wrapper of its own, so one function subscribed twice is cancelled one at a time.
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
        if (set.size === 0 && handlers.get(name) === set) handlers.delete(name);
      };
    },
    window(op) {
      if (!ops.includes(op)) {
        throw new TypeError('lunvarBridge.window: unknown operation ' + String(op));
      }
      channel.postMessage(JSON.stringify({ window: op }));
    },
  };
  Object.defineProperty(window, 'lunvarBridge', { value: Object.freeze(bridge), enumerable: true });
})();
)js";


}  // namespace

std::string_view BridgeScript() {
  return kScript;
}

Result<PageMessage> ParseMessage(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    // The script writes id and doc first, so they may be readable even when the whole text is not.
    // With a numeric id the page's call can be rejected instead of waiting for good.
    CallKeys keys = ReadCallKeys(text);
    if (keys.id && keys.id->is_number()) {
      return PageMessage(
          BadCall{*keys.id, keys.doc.value_or(nullptr), "调用格式错误：不是有效的 JSON"});
    }
    return Error("bridge message is not JSON: " + ec.message());
  }
  const json::object* o = v.if_object();
  if (!o) return Error("bridge message is not an object");

  // A message with a window key is taken as a window operation even if it also has an id.
  if (const json::value* w = o->if_contains("window")) {
    const json::string* op = w->if_string();
    if (!op) return Error("bridge window operation is not a text");
    if (*op == "minimise") return PageMessage(WindowOp::Minimise);
    if (*op == "toggleMaximise") return PageMessage(WindowOp::ToggleMaximise);
    if (*op == "close") return PageMessage(WindowOp::Close);
    if (*op == "startDrag") return PageMessage(WindowOp::StartDrag);
    return Error("unknown window operation: " + std::string(*op));
  }

  PageCall call;
  const json::value* id = o->if_contains("id");
  if (!id || !id->is_number()) return Error("bridge call without a numeric id");
  call.id = *id;
  if (const json::value* doc = o->if_contains("doc")) call.doc = *doc;
  // From here on the id is known, so a fault becomes a BadCall that can be answered, not a plain
  // error.
  auto bad = [&](std::string why) {
    return PageMessage(BadCall{call.id, call.doc, std::move(why)});
  };
  const json::value* method = o->if_contains("method");
  if (!method || !method->is_string() || method->get_string().empty())
    return bad("调用格式错误：缺少方法名");
  call.method = std::string(method->get_string());
  // Missing or null args leave the list empty and the call valid.
  if (const json::value* args = o->if_contains("args"); args && !args->is_null()) {
    if (!args->is_array()) return bad("调用格式错误：参数不是列表");
    call.args = args->get_array();
  }
  return PageMessage(std::move(call));
}

json::value ReplyMessage(const PageCall& call, const Result<json::value>& result) {
  json::object m;
  m["doc"] = call.doc;
  m["id"] = call.id;
  if (result.ok()) {
    m["ok"] = true;
    m["value"] = result.value();
  } else {
    m["ok"] = false;
    m["error"] = result.error().text();
  }
  return m;
}

json::value ReplyMessage(const BadCall& call) {
  // The method and args can stay empty because the reply takes only id and doc from the call.
  return ReplyMessage(PageCall{call.id, call.doc, {}, {}}, Error(call.error));
}

json::value EventMessage(std::string_view event, json::array args) {
  json::object m;
  m["event"] = event;
  m["args"] = std::move(args);
  return m;
}

std::string ReceiveScript(const json::value& message) {
  // The guard makes the script do nothing in a document without the bridge, where a bare call
  // would throw.
  return "window.__lunvarBridgeReceive && window.__lunvarBridgeReceive(" + ScriptSafeJSON(message) +
         ");";
}

std::string ScriptSafeJSON(const json::value& value) {
  const std::string raw = json::serialize(value);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    // These bytes only occur inside JSON strings, where a \u escape means the same.
    if (c == '<') {
      out += "\\u003c";
      ++i;
      continue;
    }
    if (c == '>') {
      out += "\\u003e";
      ++i;
      continue;
    }
    if (c == '&') {
      out += "\\u0026";
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUTF8(raw, i, cp);
    // A byte that does not decode is replaced on its own and i moves on by one, so decoding
    // resumes at the next byte.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028) {
      // Older JavaScript engines take this character and U+2029 as line ends, which would break a
      // string literal.
      out += "\\u2028";
      i += len;
    } else if (cp == 0x2029) {
      out += "\\u2029";
      i += len;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace lunvar::platform::shell
