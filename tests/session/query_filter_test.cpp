#include "session/query_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillvex::session {
namespace {

std::span<const std::uint8_t> span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// A stretch of a stream, and what the filter makes of it when the stretch
// begins in the replayed part.
struct Seg {
  std::string in;
  std::string out;
};
Seg ask(std::string in) {
  return {std::move(in), ""};
}
Seg keep(std::string in) {
  return {in, in};
}

struct Case {
  std::string name;
  std::vector<Seg> segs;
};

std::string input(const Case& c) {
  std::string s;
  for (const auto& seg : c.segs) s += seg.in;
  return s;
}
// What a viewer gets when the replay ends before byte `end`: each stretch
// that begins before it as the filter makes it, the others as they are.
std::string expected(const Case& c, std::size_t end) {
  std::string s;
  std::size_t at = 0;
  for (const auto& seg : c.segs) {
    s += at < end ? seg.out : seg.in;
    at += seg.in.size();
  }
  return s;
}

// The filter over `in` fed in the given pieces.
std::string fed(const std::vector<std::string_view>& pieces) {
  QueryFilter f;
  std::vector<std::uint8_t> out;
  for (auto p : pieces) f.feed(span(p), out);
  EXPECT_FALSE(f.pending());
  return text(out);
}

// The replay ends before byte `end`: the first part fed, the rest given to
// finish() (byte by byte with `bytewise`) while it wants it, then passed on.
std::string replayed(std::string_view in, std::size_t end, bool bytewise) {
  QueryFilter f;
  std::vector<std::uint8_t> out;
  f.feed(span(in.substr(0, end)), out);
  std::string_view rest = in.substr(end);
  while (!rest.empty() && f.pending()) {
    const std::string_view piece = bytewise ? rest.substr(0, 1) : rest;
    const std::size_t n = f.finish(span(piece), out);
    EXPECT_LE(n, piece.size());
    rest.remove_prefix(n);
    if (n < piece.size()) break;
  }
  EXPECT_FALSE(f.pending());
  return text(out) + std::string(rest);
}

const std::string E = "\x1b";
const std::string BEL = "\x07";
const std::string ST = "\x1b\\";

// Every case, alone and between plain text, gives what its stretches say
// however the stream is cut: whole, in two pieces at every offset, byte by
// byte, and with the replay's end before every byte.
TEST(QueryFilterTest, LeavesQueriesOutAndEverythingElseAsItCame) {
  const Case cases[] = {
      // Queries.
      {"device status", {ask(E + "[5n"), ask(E + "[6n"), ask(E + "[?6n"), ask(E + "[?996n")}},
      {"device attributes",
       {ask(E + "[c"), ask(E + "[0c"), ask(E + "[>c"), ask(E + "[>0c"), ask(E + "[=c"),
        ask(E + "[=0c")}},
      {"mode requests", {ask(E + "[?2026$p"), ask(E + "[4$p")}},
      {"version", {ask(E + "[>q"), ask(E + "[>0q")}},
      {"window reports",
       {ask(E + "[11t"), ask(E + "[13;2t"), ask(E + "[14t"), ask(E + "[16t"), ask(E + "[18t"),
        ask(E + "[21t")}},
      {"keyboard flags and modifier options", {ask(E + "[?u"), ask(E + "[?4m")}},
      {"state reports",
       {ask(E + "[1$w"), ask(E + "[1$u"), ask(E + "[&u"), ask(E + "[\"v"),
        ask(E + "[1;1;1;1;2;2*y"), ask(E + "[x"), ask(E + "[1;1;2;2#|"), ask(E + "[?1;1S"),
        ask(E + "[?2;4;0S")}},
      {"terminal id and answerback", {ask(E + "Z"), ask("\x05")}},
      {"setting and capability requests",
       {ask(E + "P$qm" + ST), ask(E + "P$q\"p" + ST), ask(E + "P+q544e;636f6c6f7273" + ST)}},
      {"colour queries",
       {ask(E + "]11;?" + BEL), ask(E + "]10;?" + ST), ask(E + "]12;?;?" + BEL),
        ask(E + "]4;1;?" + BEL), ask(E + "]4;1;?;200;?" + ST), ask(E + "]5;0;?" + BEL),
        ask(E + "]21;foreground=?;cursor=?" + ST)}},
      {"clipboard, font, pointer, notifications",
       {ask(E + "]52;c;?" + BEL), ask(E + "]52;;?" + ST), ask(E + "]5522;type=read" + ST),
        ask(E + "]50;?" + BEL), ask(E + "]22;?__current__" + ST), ask(E + "]99;i=a:p=?;" + ST),
        ask(E + "]1337;ReportCellSize" + BEL), ask(E + "]1337;ReportVariable=dXNlcg==" + BEL)}},
      {"graphics query", {ask(E + "_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA" + ST), ask(E + "_Ga=q" + ST)}},
      {"C1 introducers",
       {ask("\xc2\x9b"
            "6n"),
        ask("\xc2\x9d"
            "11;?\xc2\x9c"),
        ask("\xc2\x90"
            "$qm\xc2\x9c"),
        ask(E + "]10;?\xc2\x9c")}},
      {"a string ended by a lone ESC",
       {ask(E + "]11;?"), keep(E + "[1m"), keep(E + "]11;#000000"), {E + "Z", ST}}},
      {"controls inside a query are carried out",
       {{E + "[6\r\nn", "\r\n"},
        {E + "\tZ", "\t"},
        {E + "[\x05"
             "c",
         ""}}},
      {"a vi start",
       {keep("~\r\n"), ask(E + "[>c"), ask(E + "[?u"), ask(E + "[6n"),
        keep(E + "[?1049h" + E + "[22;0;0t"), ask(E + "]11;?" + E + "\\")}},

      // Not queries.
      {"plain text and UTF-8",
       {keep("plain text\r\n"), keep("caf\xc3\xa9 \xc2\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80")}},
      {"controls that set",
       {keep(E + "[1;31m"), keep(E + "[H" + E + "[2J"), keep(E + "[?1049h"), keep(E + "[?25l"),
        keep(E + "[>4;1m"), keep(E + "[>4n"), keep(E + "[1c"), keep(E + "[?1c"), keep(E + "[2 q"),
        keep(E + "[!p"), keep(E + "[8;24;80t"), keep(E + "[22;0t"), keep(E + "[>1u"),
        keep(E + "[<u"), keep(E + "[=1;1u"), keep(E + "[u"), keep(E + "[?2;3S"),
        keep(E + "[1;2R")}},
      {"escapes",
       {keep(E + "(B"), keep(E + "7"), keep(E + "8"), keep(E + "="), keep(E + ">"), keep(E + "M"),
        keep(E + "#8"), keep(ST)}},
      {"strings that set",
       {keep(E + "]0;title" + BEL), keep(E + "]2;t\xc3\xaftle \xc2\xa9" + ST),
        keep(E + "]8;;http://x/" + ST + "link" + E + "]8;;" + ST), keep(E + "]11;#000000" + BEL),
        keep(E + "]4;1;rgb:ff/00/00" + BEL), keep(E + "]52;c;aGVsbG8=" + BEL),
        keep(E + "]104" + BEL), keep(E + "]133;A" + ST), keep(E + "]10;" + BEL),
        keep(E + "]21;foreground=red" + ST)}},
      {"other strings",
       {keep(E + "Pq#0;2;0;0;0#0~~@@vv@@~~$" + ST), keep(E + "P1$r0m" + ST),
        keep(E + "_Ga=T,f=24,s=1,v=1;AAAA" + ST), keep(E + "X sos " + ST), keep(E + "^ pm " + ST),
        keep("\xc2\x98sos\xc2\x9c")}},
      {"other C1 controls", {keep("\xc2\x85"), keep("\xc2\x9c"), keep("\xc2\xa0")}},
      {"a 0xC2 that begins no character",
       {{"\xc2", ""},
        ask(E + "[6n"),
        keep("\x9b"
             "x"),
        {"\xc2", ""},
        ask("\x05"),
        keep("\x9d"
             "y"),
        {"\xc2", ""},
        keep("z")}},
      {"the rest of a sequence whose start was overwritten",
       {keep("6n"), keep("11;?" + BEL), keep("[?1049h"), keep("$qm" + ST)}},

      // Sets and asks at once: rewritten to the setting.
      {"colours set and asked",
       {{E + "]4;1;red;2;?" + BEL, E + "]4;1;red" + BEL},
        {E + "]10;?;blue" + ST, E + "]11;blue" + ST},
        {E + "]21;foreground=?;background=red" + ST, E + "]21;background=red" + ST},
        {E + "]4;1;?;2;green" + ST, E + "]4;2;green" + ST}}},

      // Cut off: left out, so that nothing joins across a query left out.
      {"a sequence cut by a query", {ask(E + "[6"), ask(E + "[5n"), keep("n")}},
      {"a sequence cut by CAN", {{E + "[6\x18", "\x18"}, keep("n")}},
      {"an escape cut by a C1 control",
       {ask(E), ask("\xc2\x9b"
                    "c")}},
      {"a query string cut by SUB", {{E + "]11;?\x1a", "\x1a"}, keep("x")}},
      {"a kept string ended by a query",
       {keep(E + "]0;t"),
        {E + "[6n", ST},
        keep("x" + BEL),
        keep(E + "]2;u"),
        {E, ST},
        {E + "[c", ""}}},
      {"a long sequence ended by a query",
       {keep(E + "[" + std::string(300, '1') + ";"), {E + "[6n", "\x18"}, keep("m")}},
      {"a long string ended by a C1 query",
       {keep(E + "]2;" + std::string(20, 'x')),
        {"\xc2\x9b"
         "6n",
         "\x18"},
        keep(BEL)}},
      {"a query string too long to be one",
       {keep(E + "]52;c;" + std::string(QueryFilter::kMaxHeld, 'A') + BEL)}},
  };
  for (const auto& base : cases) {
    Case wrapped{base.name + ", between text", {keep("a")}};
    const Case& inText = wrapped;
    wrapped.segs.insert(wrapped.segs.end(), base.segs.begin(), base.segs.end());
    wrapped.segs.push_back(keep("b"));
    for (const Case* c : {&base, &inText}) {
      SCOPED_TRACE(c->name);
      const std::string in = input(*c);
      const std::string want = expected(*c, in.size());
      EXPECT_EQ(fed({in}), want);
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < in.size(); ++i)
        bytes.push_back(std::string_view(in).substr(i, 1));
      EXPECT_EQ(fed(bytes), want) << "byte by byte";
      // Long cases: the splits near their ends are what differ.
      for (std::size_t k = 0; k <= in.size(); ++k) {
        if (k > 64 && k + 64 < in.size()) continue;
        const std::string_view s(in);
        EXPECT_EQ(fed({s.substr(0, k), s.substr(k)}), want) << "split at " << k;
        EXPECT_EQ(replayed(in, k, false), expected(*c, k)) << "replay ends at " << k;
        EXPECT_EQ(replayed(in, k, true), expected(*c, k)) << "replay ends at " << k << ", bytewise";
      }
    }
  }
}

// A sequence still pending is as long as it says: a filter started that
// many bytes back goes on as the first one does. After reset() the held
// bytes are gone and what follows is taken afresh.
TEST(QueryFilterTest, PendingSizeAndReset) {
  struct PendingCase {
    std::string before, pending, after;
  } cases[] = {
      {"ab", E + "[?6", "n"},
      {"", E + "]11;?", BEL + "x"},
      {"x", E + "P$qm", ST + "y"},
      {"x", "\xc2",
       "\x9b"
       "6nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.pending);
    QueryFilter f;
    std::vector<std::uint8_t> out;
    f.feed(span(c.before + c.pending), out);
    EXPECT_TRUE(f.pending());
    EXPECT_EQ(f.pendingSize(), c.pending.size());
    QueryFilter again;
    std::vector<std::uint8_t> againOut = out;
    again.feed(span(c.pending + c.after), againOut);
    f.feed(span(c.after), out);
    EXPECT_EQ(text(againOut), text(out));
  }
  QueryFilter f;
  std::vector<std::uint8_t> out;
  f.feed(span("a" + E + "[6"), out);
  f.reset();
  EXPECT_FALSE(f.pending());
  EXPECT_EQ(f.pendingSize(), 0u);
  f.feed(span("n" + E + "[c!"), out);
  EXPECT_EQ(text(out), "an!");
}

}  // namespace
}  // namespace quillvex::session
