// The page's bridge, run in a real JavaScript engine (JavaScriptCore, no
// window): the injected script, the messages it posts, and the reply and
// event scripts the core evaluates, with text that tries to break out of them.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "platform/shell/window_rules.hpp"

namespace {
namespace json = boost::json;
namespace sh = lunvar::platform::shell;

// Texts that have broken bridges before: script and HTML terminators, quotes
// and backslashes, the two line terminators JSON allows and old JavaScript
// does not, control characters, non-ASCII.
const std::vector<std::string>& HostileTexts() {
  // The zero byte needs the explicit length, as a string built from the bare literal would end
  // there. The 16 characters take in the literal's own closing zero as well.
  static const std::vector<std::string> texts = {
      "</script><script>alert(1)</script>",          "quote \" apostrophe ' backslash \\ slash /",
      "line\u2028separator\u2029paragraph",          "中文 · 内网穿透 😀",
      std::string("nul \0 and \x01\x1f\n\r\t", 16),  "&amp; <b>bold</b> <!-- -->",
      "\\u2028 written out, ${template} `backtick`", "",
  };
  return texts;
}

// Each test gets a new engine context with a faked window around the real bridge script. A call
// travels from Run to the posted array, through Posted and ParseMessage to the core's types, and
// back as a ReceiveScript that Run evaluates. Promise callbacks run once an evaluation ends, so
// tests read their results with a later Run.
class Page : public ::testing::Test {
 protected:
  // A bare context has no page around it. Making window the global object lets scripts write
  // lunvarBridge and window.lunvarBridge for the same thing. Messages and console errors land in
  // arrays that the tests read back.
  void SetUp() override {
    ctx_ = jsc_context_new();
    Run(R"js(
      var window = globalThis;
      var posted = [];
      var errors = [];
      window.console = { error: function () { errors.push(Array.prototype.join.call(arguments, ' ')); } };
      window.webkit = { messageHandlers: { lunvar: { postMessage: function (m) { posted.push(m); } } } };
    )js");
    // Comes after the fakes, so whatever the bridge looks up while it installs itself is already
    // there.
    Run(std::string(sh::BridgeScript()));
  }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates `code` and gives its value as text; an exception fails the test.
  std::string Run(const std::string& code) {
    // The length is passed along so that a zero byte in the code does not end it early.
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n" << code;
      // The exception stays on the context until it is cleared; otherwise the next Run would
      // report it again.
      jsc_context_clear_exception(ctx_);
    }
    std::string out;
    if (v) {
      char* s = jsc_value_to_string(v);
      // This copy ends at the first zero byte. Tests with hostile text therefore read results
      // through JSON.stringify, which writes such a byte as an escape.
      out = s ? s : "";
      g_free(s);
      // The value and its string belong to the caller and are released here, while the exception
      // above belongs to the context and is not.
      g_object_unref(v);
    }
    return out;
  }

  // The messages the page posted since the last look.
  std::vector<std::string> Posted() {
    std::vector<std::string> out;
    const int n = std::stoi(Run("posted.length"));
    // Each message is read as text, so the bridge has to post a JSON string; an object would
    // arrive as [object Object] and fail to parse.
    for (int i = 0; i < n; ++i) out.push_back(Run("posted[" + std::to_string(i) + "]"));
    Run("posted.length = 0");
    return out;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // gives an empty call, so the test goes on and reports instead of reading past the list.
  sh::PageCall OnlyCall() {
    auto posted = Posted();
    EXPECT_EQ(posted.size(), 1u);
    if (posted.empty()) return {};
    auto m = sh::ParseMessage(posted[0]);
    EXPECT_TRUE(m.ok()) << posted[0];
    if (!m.ok() || !std::holds_alternative<sh::PageCall>(*m)) return {};
    return std::get<sh::PageCall>(*m);
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(Page, CallPostsItsMessageAndResolvesWithTheValue) {
  Run("var result, failure; lunvarBridge.call('Echo', 1, 'a', {x: [true, null]})"
      ".then(v => { result = v; }, e => { failure = e; });");
  sh::PageCall call = OnlyCall();
  EXPECT_EQ(call.method, "Echo");
  EXPECT_EQ(json::serialize(call.args), R"([1,"a",{"x":[true,null]}])");
  // The page picks both numbers, and the core sends them back in the reply so that the page can
  // match it to the waiting call.
  EXPECT_TRUE(call.id.is_number());
  EXPECT_TRUE(call.doc.is_number());

  for (const std::string& text : HostileTexts()) {
    // Cleared on every round, or a reply that never arrived would pass with the value of the round
    // before.
    Run("result = undefined; failure = undefined;"
        "lunvarBridge.call('Echo').then(v => { result = v; }, e => { failure = e; });");
    sh::PageCall c = OnlyCall();
    // The text serves as a key as well as a value, since both have to survive the way into the
    // script.
    json::value value = {{"text", text}, {text, json::array{text, 1.5, -7, true, nullptr}}};
    Run(sh::ReceiveScript(sh::ReplyMessage(c, value)));
    EXPECT_EQ(Run("typeof failure"), "undefined");
    // What the page got, as the page itself writes it, is what the core sent.
    EXPECT_EQ(json::parse(Run("JSON.stringify(result)")), value) << text;
  }
}

TEST_F(Page, AMethodWithoutResultResolvesWithNull) {
  // The starting value tells a promise that resolved with null from one that never resolved.
  Run("var result = 'unset'; lunvarBridge.call('ClearLogs').then(v => { result = v; });");
  Run(sh::ReceiveScript(sh::ReplyMessage(OnlyCall(), json::value(nullptr))));
  EXPECT_EQ(Run("String(result)"), "null");
}

TEST_F(Page, AFailedCallRejectsWithTheErrorText) {
  for (const std::string& text : HostileTexts()) {
    Run("var failure; lunvarBridge.call('SaveConfig', {}).catch(e => { failure = e; });");
    Run(sh::ReceiveScript(sh::ReplyMessage(OnlyCall(), lunvar::Error(text))));
    // The page has to get a real Error object, not just the text, so that its message can be read
    // like that of any other exception.
    EXPECT_EQ(Run("String(failure instanceof Error)"), "true");
    EXPECT_EQ(json::parse(Run("JSON.stringify(failure.message)")), json::value(text)) << text;
  }
}

TEST_F(Page, RepliesFindTheirOwnCallsOnly) {
  Run("var got = []; "
      "lunvarBridge.call('A').then(v => got.push('A:' + v));"
      "lunvarBridge.call('B').then(v => got.push('B:' + v));");
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  auto a = std::get<sh::PageCall>(*sh::ParseMessage(posted[0]));
  auto b = std::get<sh::PageCall>(*sh::ParseMessage(posted[1]));
  // Both calls are open at once, so equal ids would make their replies impossible to tell apart.
  EXPECT_NE(json::serialize(a.id), json::serialize(b.id));

  // A reply for another document (the page was reloaded) is not taken.
  sh::PageCall stale = b;
  // The id stays that of the waiting call B and only the document number differs, so the document
  // check alone has to refuse this reply.
  stale.doc = json::value(a.doc.to_number<double>() + 1);
  Run(sh::ReceiveScript(sh::ReplyMessage(stale, json::value("stale"))));
  // Nor one for an id nobody waits for.
  sh::PageCall unknown = b;
  // Here it is the other way round: the document is right and the id matches no open call.
  unknown.id = json::value(12345);
  Run(sh::ReceiveScript(sh::ReplyMessage(unknown, json::value("unknown"))));
  EXPECT_EQ(Run("got.join(',')"), "");

  // Out of order, and the second answer to a call is ignored.
  Run(sh::ReceiveScript(sh::ReplyMessage(b, json::value("2"))));
  Run(sh::ReceiveScript(sh::ReplyMessage(a, json::value("1"))));
  // The first reply has already settled the call, so this one finds nobody waiting.
  Run(sh::ReceiveScript(sh::ReplyMessage(a, json::value("again"))));
  EXPECT_EQ(Run("got.join(',')"), "B:2,A:1");
}

// An empty name and a number are not method names, and JSON can write neither a BigInt nor an
// object that contains itself. All four must come back as rejected promises: a plain throw would
// leave Run with an exception and fail the test.
TEST_F(Page, CallsThatCannotBeSentRejectAtOnce) {
  Run("var failures = [];"
      "lunvarBridge.call('').catch(e => failures.push(e.name));"
      "lunvarBridge.call(7).catch(e => failures.push(e.name));"
      "lunvarBridge.call('A', 10n).catch(e => failures.push(e.name));"
      "var loop = {}; loop.self = loop; lunvarBridge.call('A', loop).catch(e => "
      "failures.push(e.name));");
  EXPECT_EQ(Run("failures.join(',')"), "TypeError,TypeError,TypeError,TypeError");
  EXPECT_TRUE(Posted().empty());
}

TEST_F(Page, EventsReachTheirSubscribersUntilTheyUnsubscribe) {
  Run("var seen = []; var off = lunvarBridge.on('snapshot', p => seen.push(JSON.stringify(p)));");
  json::value snapshot = {{"groups", json::array{}}, {"logs", json::array{"</script>"}}};
  Run(sh::ReceiveScript(sh::EventMessage("snapshot", json::array{snapshot})));
  // An event under another name must not reach the subscriber, so the count below stays at 1.
  Run(sh::ReceiveScript(sh::EventMessage("other", json::array{1})));
  ASSERT_EQ(Run("seen.length"), "1");
  EXPECT_EQ(json::parse(Run("seen[0]")), snapshot);

  Run("off(); off();");  // cancelling twice is harmless
  Run(sh::ReceiveScript(sh::EventMessage("snapshot", json::array{snapshot})));
  EXPECT_EQ(Run("seen.length"), "1");
}

// One argument arrives bare, while none or several arrive as a list. A handler thus sees a string
// for one text and an array of two for a text with a flag.
TEST_F(Page, AnEventWithOneArgumentGivesItElseTheList) {
  Run("var got = []; lunvarBridge.on('update:toast', p => got.push(JSON.stringify(p)));");
  struct Case {
    json::array args;
    const char* payload;
  } cases[] = {
      {json::array{"已是最新版本"}, R"("已是最新版本")"},
      {json::array{"下载失败", true}, R"(["下载失败",true])"},
      {json::array{}, "[]"},
  };
  for (const auto& c : cases) {
    Run("got.length = 0");
    Run(sh::ReceiveScript(sh::EventMessage("update:toast", c.args)));
    ASSERT_EQ(Run("got.length"), "1");
    EXPECT_EQ(json::parse(Run("got[0]")), json::parse(c.payload));
  }
}

// The throwing handler is subscribed first, so the two counts after it show that delivery goes on.
// Its error ends up in console.error, which fills the errors array.
TEST_F(Page, OneFailingHandlerDoesNotStopTheOthers) {
  Run("var calls = 0; function count() { calls++; }"
      "lunvarBridge.on('e', () => { throw new Error('boom'); });"
      "var offOne = lunvarBridge.on('e', count); lunvarBridge.on('e', count);");
  Run(sh::ReceiveScript(sh::EventMessage("e", json::array{})));
  EXPECT_EQ(Run("calls"), "2");
  EXPECT_EQ(Run("errors.length"), "1");
  // The same function subscribed twice is cancelled one subscription at a time.
  Run("offOne();");
  Run(sh::ReceiveScript(sh::EventMessage("e", json::array{})));
  // Two calls from the first event plus one from the handler still subscribed.
  EXPECT_EQ(Run("calls"), "3");
}

// Window operations are posted without waiting for a reply, and ParseMessage gives them as a
// WindowOp instead of a PageCall.
TEST_F(Page, WindowOperations) {
  struct Case {
    const char* op;
    sh::WindowOp want;
  } cases[] = {
      {"minimise", sh::WindowOp::Minimise},
      {"toggleMaximise", sh::WindowOp::ToggleMaximise},
      {"close", sh::WindowOp::Close},
      {"startDrag", sh::WindowOp::StartDrag},
  };
  for (const auto& c : cases) {
    Run(std::string("lunvarBridge.window('") + c.op + "')");
    auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    auto m = sh::ParseMessage(posted[0]);
    ASSERT_TRUE(m.ok()) << posted[0];
    ASSERT_TRUE(std::holds_alternative<sh::WindowOp>(*m));
    EXPECT_EQ(std::get<sh::WindowOp>(*m), c.want) << c.op;
  }
  // An unknown operation throws at once, unlike call, which rejects its promise. Nothing may be
  // posted for it.
  EXPECT_EQ(Run("try { lunvarBridge.window('fly'); 'no' } catch (e) { e.name }"), "TypeError");
  EXPECT_TRUE(Posted().empty());
}

TEST_F(Page, TheBridgeIsInstalledOnceAndCannotBeReplaced) {
  Run("var first = window.lunvarBridge;");
  // Running the script a second time must neither throw nor build a new bridge, as that would lose
  // the open calls and subscriptions of the first.
  Run(std::string(sh::BridgeScript()));
  EXPECT_EQ(Run("String(window.lunvarBridge === first)"), "true");
  // Outside strict mode, writing to a read-only property is ignored without an error, so Run
  // passes and the check below shows that nothing changed.
  Run("window.lunvarBridge = null; lunvarBridge.call = null;");
  EXPECT_EQ(Run("typeof window.lunvarBridge.call"), "function");
}

// The output has to stay free of characters that could end a script element or a line of old
// JavaScript, and still parse back to the same value. The escapes therefore change the spelling
// only, never the content.
TEST(BridgeScriptText, SafeJSON) {
  for (const std::string& text : HostileTexts()) {
    // The text is part of the key too, so a key that was left unescaped would show up.
    json::value v = {{"k" + text, text}};
    std::string out = sh::ScriptSafeJSON(v);
    EXPECT_EQ(out.find('<'), std::string::npos) << out;
    EXPECT_EQ(out.find('>'), std::string::npos) << out;
    EXPECT_EQ(out.find('&'), std::string::npos) << out;
    // These are the UTF-8 bytes of U+2028, and the next line has those of U+2029.
    EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xE2\x80\xA9"), std::string::npos) << out;
    EXPECT_EQ(json::parse(out), v) << out;
  }
  // Non-ASCII stays as it is; bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(sh::ScriptSafeJSON(json::value("中文😀")), "\"中文😀\"");
  // Every bad byte is replaced on its own: a character cut off after two bytes gives two marks,
  // and a three-byte surrogate gives three. The first input is split into two literals because the
  // hex escape would otherwise take the b as another digit.
  struct Case {
    std::string in;
    std::string out;
  } broken[] = {
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : broken) {
    EXPECT_EQ(sh::ScriptSafeJSON(json::value(c.in)), c.out);
    EXPECT_NO_THROW(json::parse(sh::ScriptSafeJSON(json::value(c.in))));
  }
}

// Without a usable number as id there is no call to answer, so parsing itself fails. An id written
// as a string counts as none.
TEST(BridgeMessages, MalformedMessagesWithoutAnIdAreRefused) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"method":"A"})",
      R"({"id":"1","method":"A"})",
      R"({"method":"A","args":["\ud800"],"id":1})",  // the id comes after the fault
      R"({"window":"fly"})",
      R"({"window":1})",
  };
  for (const char* text : bad) EXPECT_FALSE(sh::ParseMessage(text).ok()) << text;

  auto ok = sh::ParseMessage(R"({"id":3,"method":"GetConfig","args":null,"doc":9})");
  ASSERT_TRUE(ok.ok());
  auto call = std::get<sh::PageCall>(*ok);
  EXPECT_EQ(call.method, "GetConfig");
  // Null arguments are taken as an empty list, not as an error.
  EXPECT_TRUE(call.args.empty());
  EXPECT_EQ(json::serialize(call.id), "3");
  EXPECT_EQ(json::serialize(call.doc), "9");
}

// When a call is broken but its id could be read, the page gets an error reply instead of waiting
// forever. In broken JSON only what stands before the fault is known: with doc after the bad
// escape the reply carries null, with doc before it the reply carries 5. An id inside a nested
// object is not mistaken for that of the call.
TEST(BridgeMessages, MalformedCallsWithAnIdAreAnsweredWithAnError) {
  struct Case {
    const char* text;
    const char* error;
    const char* doc;  // as echoed
  };
  const Case cases[] = {
      {R"({"id":1,"method":"Echo","args":["\ud800"],"doc":5})", "调用格式错误：不是有效的 JSON",
       "null"},
      {R"({"id":1,"doc":5,"method":"Echo","args":["\udc00x"]})", "调用格式错误：不是有效的 JSON",
       "5"},
      {R"({"id":1,"doc":5,"method":"Echo","args":[)", "调用格式错误：不是有效的 JSON", "5"},
      {R"({"id":1,"doc":5,"nested":{"id":9},"method":"Echo","args":["\ud800"]})",
       "调用格式错误：不是有效的 JSON", "5"},
      {R"({"id":1,"doc":5})", "调用格式错误：缺少方法名", "5"},
      {R"({"id":1,"method":"","doc":5})", "调用格式错误：缺少方法名", "5"},
      {R"({"id":1,"method":7,"doc":5})", "调用格式错误：缺少方法名", "5"},
      {R"({"id":1,"method":"A","args":{},"doc":5})", "调用格式错误：参数不是列表", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = sh::ParseMessage(c.text);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const auto* bad = std::get_if<sh::BadCall>(&*m);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->error, c.error);
    // The answer has the shape of an ordinary failed reply, with the id and document number
    // echoed, so the page can reject the right promise.
    json::value reply = sh::ReplyMessage(*bad);
    EXPECT_EQ(json::serialize(reply.at("id")), "1");
    EXPECT_EQ(json::serialize(reply.at("doc")), c.doc);
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_EQ(reply.at("error"), c.error);
  }
}

// The border is 6 wide. On a height of 800 it covers y below 6 and from 794 on, so 5.9 is North
// and 793.9 is not South. Where two borders meet the corner wins, and points outside the window
// have no edge.
TEST(WindowRules, ResizeBorder) {
  using sh::Edge;
  struct Case {
    double x, y;
    Edge edge;
  } cases[] = {
      {0, 0, Edge::NorthWest},      {1199, 0, Edge::NorthEast}, {0, 799, Edge::SouthWest},
      {1199, 799, Edge::SouthEast}, {600, 0, Edge::North},      {600, 5.9, Edge::North},
      {600, 6, Edge::None},         {600, 794, Edge::South},    {600, 793.9, Edge::None},
      {0, 400, Edge::West},         {1194, 400, Edge::East},    {600, 400, Edge::None},
      {-1, 400, Edge::None},        {1200, 400, Edge::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sh::EdgeAt(c.x, c.y, 1200, 800), c.edge) << c.x << "," << c.y;
}

// Finger 2 comes down while finger 1 is held, so it stays blocked until it lifts, even after
// finger 1 has gone. Finger 3 starts with no other down and passes. An update after its own end is
// refused.
TEST(WindowRules, OnlyTheFirstFingerReachesThePage) {
  using Guard = sh::PinchGuard<int>;
  using P = Guard::Phase;
  // One guard runs through all steps, because each answer depends on the fingers seen before.
  Guard g;
  struct Step {
    P phase;
    int seq;
    bool pass;
  } steps[] = {
      {P::Begin, 1, true},  {P::Update, 1, true}, {P::Begin, 2, false},  {P::Update, 2, false},
      {P::Update, 1, true}, {P::End, 1, true},    {P::Update, 2, false}, {P::End, 2, false},
      {P::Begin, 3, true},  {P::End, 3, true},    {P::Update, 3, false},
  };
  for (const auto& s : steps) EXPECT_EQ(g.Pass(s.phase, s.seq), s.pass) << s.seq;
}

}  // namespace
