#include "session/query_filter.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace quillvex::session {

namespace {

constexpr std::uint8_t kEsc = 0x1b;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1a;
constexpr std::uint8_t kDel = 0x7f;
// The first byte of the UTF-8 form of U+0080..U+00BF, the C1 controls among them.
constexpr std::uint8_t kLeadC2 = 0xc2;
constexpr std::uint8_t kC1Dcs = 0x90;
constexpr std::uint8_t kC1Sos = 0x98;
constexpr std::uint8_t kC1Csi = 0x9b;
constexpr std::uint8_t kC1St = 0x9c;
constexpr std::uint8_t kC1Osc = 0x9d;
constexpr std::uint8_t kC1Pm = 0x9e;
constexpr std::uint8_t kC1Apc = 0x9f;

constexpr std::string_view kST = "\x1b\\";
constexpr std::string_view kCAN = "\x18";

// The longest control sequence held (its parameters included); no query
// comes near it.
constexpr std::size_t kMaxControl = 256;
// The longest OSC number of interest.
constexpr std::size_t kMaxOscNumber = 5;

bool isC0(std::uint8_t b) {
  return b < 0x20;
}
bool isC1(std::uint8_t b) {
  return b >= 0x80 && b <= 0x9f;
}
// A byte that may follow 0xC2 in UTF-8. A 0xC2 followed by anything else is
// malformed and left out: passed on alone, it could join with a byte after
// something left out into a C1 control.
bool isContinuation(std::uint8_t b) {
  return b >= 0x80 && b <= 0xbf;
}

// The bytes of a held sequence after its two-byte introducer (ESC and one
// byte, or a C1 control in UTF-8), without the C0 controls and DEL the
// terminal carries out or ignores on the way.
std::string body(std::string_view held) {
  std::string out;
  for (unsigned char c : held.substr(std::min<std::size_t>(2, held.size()))) {
    if (!isC0(c) && c != kDel) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A decimal number, the whole text; nullopt otherwise.
std::optional<int> number(std::string_view s) {
  int n = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Whether a control sequence (held whole, introducer and final byte
// included) asks the terminal for a report.
bool isQueryCsi(std::string_view held) {
  std::string seq = body(held);
  if (seq.empty()) return false;
  const char final = seq.back();
  std::string_view rest(seq);
  rest.remove_suffix(1);
  char marker = 0;
  if (!rest.empty() && std::string_view("<=>?").find(rest.front()) != std::string_view::npos) {
    marker = rest.front();
    rest.remove_prefix(1);
  }
  const std::size_t paramsEnd = std::min(rest.find_first_not_of("0123456789;:"), rest.size());
  const std::string_view params = rest.substr(0, paramsEnd);
  const std::string_view inter = rest.substr(paramsEnd);
  // Out of order (a marker after the parameters, parameters after an
  // intermediate): the terminal ignores it.
  if (inter.find_first_not_of(" !\"#$%&'()*+,-./") != std::string_view::npos) return false;
  const auto list = split(params, ';');
  const auto param = [&](std::size_t i) -> std::optional<int> {
    if (i >= list.size()) return std::nullopt;
    return number(list[i].substr(0, list[i].find(':')));
  };
  const bool none = marker == 0;
  const bool noneOrZero = params.empty() || params == "0";
  switch (final) {
    case 'n':  // device status, cursor position, and their DEC forms
      return inter.empty() && (none || marker == '?');
    case 'c':  // device attributes: primary, secondary, tertiary
      return inter.empty() && (none || marker == '>' || marker == '=') && noneOrZero;
    case 'p':  // mode request, ANSI and DEC
      return inter == "$" && (none || marker == '?');
    case 'q':  // the terminal's name and version
      return inter.empty() && marker == '>' && noneOrZero;
    case 't': {  // window reports: state, position, sizes, icon label, title
      const auto op = param(0);
      return inter.empty() && none && op &&
             (*op == 11 || (*op >= 13 && *op <= 16) || (*op >= 18 && *op <= 21));
    }
    case 'u':  // keyboard flags; terminal state and user-preferred set reports
      return (marker == '?' && inter.empty() && params.empty()) ||
             (none && (inter == "$" || inter == "&"));
    case 'w':  // presentation state report
      return none && inter == "$";
    case 'v':  // displayed extent
      return none && inter == "\"";
    case 'y':  // checksum of a rectangle
      return none && inter == "*";
    case 'x':  // terminal parameters
      return none && inter.empty() && (params.empty() || params == "0" || params == "1");
    case 'm':  // key modifier options
      return marker == '?' && inter.empty();
    case '|':  // the rendition of a rectangle
      return none && inter == "#";
    case 'S': {  // graphics attributes, read or read the maximum
      const auto action = param(1);
      return marker == '?' && inter.empty() && action && (*action == 1 || *action == 4);
    }
    default:
      return false;
  }
}

// Whether a DCS header (introducer to final byte) asks for a setting or a
// capability; its data is then left out to its end.
bool isQueryDcs(std::string_view held) {
  const std::string head = body(held);
  return head == "$q" || head == "+q";
}

// The OSC numbers that have query forms.
bool hasOscQueries(int n) {
  return n == 4 || n == 5 || (n >= 10 && n <= 19) || n == 21 || n == 22 || n == 50 || n == 52 ||
         n == 99 || n == 1337 || n == 5522;
}

// What becomes of an OSC string.
struct OscVerdict {
  enum { kKeep, kDrop, kRewrite } what = kKeep;
  std::string text;  // kRewrite: the sequences that stand in its place
};

// An OSC of items some of which ask: kept whole when none asks, left out
// when all do, else rewritten to the others (`rewrite` gives the text).
template <typename Rewrite>
OscVerdict someAsk(std::size_t asking, std::size_t items, Rewrite rewrite) {
  if (asking == 0) return {};
  if (asking == items) return {OscVerdict::kDrop, {}};
  return {OscVerdict::kRewrite, rewrite()};
}

bool hasItem(std::string_view list, char sep, std::string_view item) {
  for (auto i : split(list, sep)) {
    if (i == item) return true;
  }
  return false;
}

// `content`: the OSC between its introducer and its terminator, C0 controls
// left out; `term`: the terminator to give the sequences of a rewrite.
OscVerdict classifyOsc(std::string_view content, std::string_view term) {
  const std::size_t semi = content.find(';');
  if (semi == std::string_view::npos) return {};
  const auto n = number(content.substr(0, semi));
  if (!n) return {};
  const std::string_view rest = content.substr(semi + 1);
  const auto items = split(rest, ';');
  if (*n >= 10 && *n <= 19) {
    // The dynamic colours from n on, one an item, "?" to ask.
    std::size_t asking = 0;
    for (auto i : items) asking += i == "?";
    return someAsk(asking, items.size(), [&] {
      std::string out;
      for (std::size_t i = 0; i < items.size() && *n + static_cast<int>(i) <= 19; ++i) {
        if (items[i] == "?") continue;
        out.append("\x1b]" + std::to_string(*n + static_cast<int>(i)) + ";")
            .append(items[i])
            .append(term);
      }
      return out;
    });
  }
  switch (*n) {
    case 4:
    case 5: {  // pairs of a colour number and a colour, "?" to ask
      std::size_t asking = 0, pairs = items.size() / 2;
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) asking += items[i + 1] == "?";
      if (items.size() % 2 != 0) ++pairs;  // a lone number at the end is no query
      return someAsk(asking, pairs, [&] {
        std::string out = "\x1b]" + std::to_string(*n);
        for (std::size_t i = 0; i < items.size(); i += 2) {
          if (i + 1 < items.size() && items[i + 1] == "?") continue;
          out.append(";").append(items[i]);
          if (i + 1 < items.size()) out.append(";").append(items[i + 1]);
        }
        return out.append(term);
      });
    }
    case 21: {  // key=value items, "?" for the value to ask
      std::size_t asking = 0;
      for (auto i : items) asking += i.ends_with("=?");
      return someAsk(asking, items.size(), [&] {
        std::string out = "\x1b]21";
        for (auto i : items) {
          if (!i.ends_with("=?")) out.append(";").append(i);
        }
        return out.append(term);
      });
    }
    case 22:  // pointer shape
    case 50:  // font
      return rest.starts_with("?") ? OscVerdict{OscVerdict::kDrop, {}} : OscVerdict{};
    case 52:  // clipboard: selection;data, "?" for the data to ask
      return items.size() == 2 && items[1] == "?" ? OscVerdict{OscVerdict::kDrop, {}}
                                                  : OscVerdict{};
    case 99:  // notification: metadata;payload, p=? to ask what is supported
      return hasItem(items[0], ':', "p=?") ? OscVerdict{OscVerdict::kDrop, {}} : OscVerdict{};
    case 1337:
      return rest == "ReportCellSize" || rest.starts_with("ReportVariable=")
                 ? OscVerdict{OscVerdict::kDrop, {}}
                 : OscVerdict{};
    case 5522:  // clipboard: metadata;payload, type=read to ask
      return hasItem(items[0], ':', "type=read") ? OscVerdict{OscVerdict::kDrop, {}} : OscVerdict{};
    default:
      return {};
  }
}

// Whether an APC (the graphics protocol's control data, up to ';' or the
// end) asks.
bool isQueryApc(std::string_view held) {
  const std::string content = body(held);
  if (!content.starts_with("G")) return false;
  const std::string_view controls = std::string_view(content).substr(1, content.find(';') - 1);
  return hasItem(controls, ',', "a=q");
}

}  // namespace

void QueryFilter::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (state_ == State::kGround) {
      // The run up to the next byte that may begin a sequence, as it is.
      std::size_t j = i;
      while (j < in.size() && in[j] != kEsc && in[j] != kLeadC2 && in[j] != kEnq) ++j;
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                 in.begin() + static_cast<std::ptrdiff_t>(j));
      pos_ += j - i;
      i = j;
      if (i == in.size()) break;
    }
    step(in[i++], out);
  }
}

std::size_t QueryFilter::finish(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  if (liveFrom_ == kNotFinishing) liveFrom_ = pos_;
  std::size_t i = 0;
  while (i < in.size() && pending()) {
    step(in[i++], out);
    // A sequence begun after the stream is none of the filter's: it goes as
    // it came, and with it the rest. (An ESC that ended a string of the
    // stream may be the first half of its ST: the next byte tells.)
    if (!held_.empty() && seqBegin_ >= liveFrom_ && after_ == After::kNothing) {
      keep(out);
      state_ = State::kGround;
      after_ = After::kNothing;
      break;
    }
  }
  return i;
}

std::uint64_t QueryFilter::pendingSize() const {
  if (!held_.empty() || state_ == State::kStringDrop) return pos_ - seqBegin_;
  if (lead_) return pos_ - leadAt_;
  return 0;
}

void QueryFilter::reset() {
  state_ = State::kGround;
  after_ = After::kNothing;
  held_.clear();
  closer_ = {};
  lead_ = false;
  liveFrom_ = kNotFinishing;
}

void QueryFilter::startEscape(After after) {
  held_.assign(1, static_cast<char>(kEsc));
  seqBegin_ = pos_;
  state_ = State::kEscape;
  after_ = after;
}

// A C1 control in its UTF-8 form (0xC2 at `at`, then c1): an introducer
// begins a sequence, any other is passed on.
void QueryFilter::startC1(std::uint8_t c1, std::uint64_t at, std::vector<std::uint8_t>& out) {
  held_.assign(1, static_cast<char>(kLeadC2));
  held_.push_back(static_cast<char>(c1));
  seqBegin_ = at;
  after_ = After::kNothing;
  switch (c1) {
    case kC1Csi:
      state_ = State::kCsi;
      return;
    case kC1Osc:
      state_ = State::kOscHead;
      osc_ = true;
      return;
    case kC1Dcs:
      state_ = State::kDcsHead;
      return;
    case kC1Apc:
      state_ = State::kApcHead;
      osc_ = false;
      return;
    case kC1Sos:
    case kC1Pm:
      keep(out);
      state_ = State::kStringPass;
      osc_ = false;
      return;
    default:
      keep(out);
      state_ = State::kGround;
      return;
  }
}

void QueryFilter::keep(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), held_.begin(), held_.end());
  held_.clear();
  closer_ = {};
}

void QueryFilter::leave(bool executed, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), closer_.begin(), closer_.end());
  if (executed) {
    for (unsigned char c : held_) {
      if (isC0(c) && c != kEsc && c != kEnq) out.push_back(c);
    }
  }
  held_.clear();
  closer_ = {};
}

// A byte that a held control sequence or string head cannot go on with:
// ESC, CAN or SUB, or a byte from 0x80 up, which the terminal takes as the
// sequence's end (the held bytes are left out, with `executed` their C0
// controls kept; a byte from 0x80 up is then taken again, in `again`), or a
// C0 control or DEL, which the terminal carries out or ignores inside it
// (held with it). True when it was one of those.
bool QueryFilter::cutShort(std::uint8_t b, bool executed, std::vector<std::uint8_t>& out,
                           bool& again) {
  if (b == kEsc) {
    leave(executed, out);
    startEscape(After::kNothing);
  } else if (b == kCan || b == kSub) {
    leave(executed, out);
    out.push_back(b);
    state_ = State::kGround;
  } else if (isC0(b) || b == kDel) {
    held_.push_back(static_cast<char>(b));
  } else if (b >= 0x80) {
    leave(executed, out);
    state_ = State::kGround;
    again = true;
  } else {
    return false;
  }
  return true;
}

void QueryFilter::step(std::uint8_t b, std::vector<std::uint8_t>& out) {
  // A byte that ends a sequence without belonging to it is taken again, in
  // the state that follows.
  for (bool again = true; again;) {
    again = false;
    switch (state_) {
      case State::kGround:
        if (b == kEsc) {
          startEscape(After::kNothing);
        } else if (b == kLeadC2) {
          held_.assign(1, static_cast<char>(b));
          seqBegin_ = pos_;
          state_ = State::kLead;
        } else if (b != kEnq || pos_ >= liveFrom_) {
          out.push_back(b);
        }
        break;

      case State::kLead:
        if (isC1(b)) {
          startC1(b, seqBegin_, out);
        } else {
          if (isContinuation(b)) {
            keep(out);
          } else {
            leave(false, out);
          }
          state_ = State::kGround;
          again = true;
        }
        break;

      case State::kEscape:
        if (after_ != After::kNothing) {
          // The ESC ended a string: with '\' it was the string's ST, else it
          // begins a sequence of its own, which (when it is left out) must
          // still end a string that was passed on.
          if (b == '\\') {
            held_.push_back(static_cast<char>(b));
            if (after_ == After::kDropped) {
              held_.clear();
            } else {
              keep(out);
            }
            after_ = After::kNothing;
            state_ = State::kGround;
            break;
          }
          closer_ = after_ == After::kKept ? kST : std::string_view{};
          after_ = After::kNothing;
          if (seqBegin_ >= liveFrom_) {
            // In finish(): a sequence begun after the stream, none of ours.
            keep(out);
            out.push_back(b);
            state_ = State::kGround;
            break;
          }
        }
        if (!cutShort(b, true, out, again)) {
          held_.push_back(static_cast<char>(b));
          switch (b) {
            case '[':
              state_ = State::kCsi;
              break;
            case ']':
              state_ = State::kOscHead;
              osc_ = true;
              break;
            case 'P':
              state_ = State::kDcsHead;
              break;
            case '_':
              state_ = State::kApcHead;
              osc_ = false;
              break;
            case 'X':
            case '^':
              keep(out);
              state_ = State::kStringPass;
              osc_ = false;
              break;
            case 'Z':  // the terminal's id
              leave(true, out);
              state_ = State::kGround;
              break;
            default:
              if (b < 0x30) {
                state_ = State::kEscInter;
              } else {
                keep(out);
                state_ = State::kGround;
              }
              break;
          }
        }
        break;

      case State::kEscInter:
      case State::kCsi:
        if (!cutShort(b, true, out, again)) {
          held_.push_back(static_cast<char>(b));
          const bool final = state_ == State::kCsi ? b >= 0x40 : b >= 0x30;
          if (final) {
            if (state_ == State::kCsi && isQueryCsi(held_)) {
              leave(true, out);
            } else {
              keep(out);
            }
            state_ = State::kGround;
          } else if (held_.size() >= kMaxControl) {
            keep(out);
            state_ = state_ == State::kCsi ? State::kCsiPass : State::kGround;
          }
        }
        break;

      case State::kCsiPass:
        // The terminal gives the sequence up at an ESC or a C1 control: when
        // what begins there is left out, a CAN must give it up instead.
        if (b == kEsc) {
          startEscape(After::kNothing);
          closer_ = kCAN;
        } else if (b == kLeadC2) {
          held_.assign(1, static_cast<char>(b));
          seqBegin_ = pos_;
          state_ = State::kLead;
          closer_ = kCAN;
        } else {
          out.push_back(b);
          if ((b >= 0x40 && b <= 0x7e) || b == kCan || b == kSub || b >= 0x80) {
            state_ = State::kGround;
          }
        }
        break;

      case State::kOscHead:
      case State::kOscQuery:
      case State::kApcHead:
        heldString(b, out);
        break;

      case State::kDcsHead:
        if (!cutShort(b, false, out, again)) {
          held_.push_back(static_cast<char>(b));
          osc_ = false;
          if (b >= 0x40) {
            if (isQueryDcs(held_)) {
              leave(false, out);
              state_ = State::kStringDrop;
            } else {
              keep(out);
              state_ = State::kStringPass;
            }
          } else if (held_.size() >= kMaxControl) {
            keep(out);
            state_ = State::kStringPass;
          }
        }
        break;

      case State::kStringPass:
      case State::kStringDrop: {
        const bool pass = state_ == State::kStringPass;
        if (lead_) {
          lead_ = false;
          if (b == kC1St) {
            if (pass) out.insert(out.end(), {kLeadC2, kC1St});
            state_ = State::kGround;
            break;
          }
          if (isC1(b)) {
            // Another C1 control gives the string up (and may begin a
            // sequence); one passed on must be given up by a CAN when that
            // sequence is left out.
            startC1(b, leadAt_, out);
            if (pass && !held_.empty()) closer_ = kCAN;
            break;
          }
          if (pass && isContinuation(b)) out.push_back(kLeadC2);
        }
        if ((b == kBel && osc_) || b == kCan || b == kSub) {
          if (pass) out.push_back(b);
          state_ = State::kGround;
        } else if (b == kEsc) {
          startEscape(pass ? After::kKept : After::kDropped);
        } else if (b == kLeadC2) {
          lead_ = true;
          leadAt_ = pos_;
        } else if (pass) {
          out.push_back(b);
        }
        break;
      }
    }
  }
  ++pos_;
}

void QueryFilter::heldString(std::uint8_t b, std::vector<std::uint8_t>& out) {
  if (lead_) {
    lead_ = false;
    if (b == kC1St) {
      endHeld("\xc2\x9c", out);
      state_ = State::kGround;
      return;
    }
    if (isC1(b)) {
      // Given up by the terminal: left out, and the control taken anew.
      leave(false, out);
      startC1(b, leadAt_, out);
      return;
    }
    if (isContinuation(b)) held_.push_back(static_cast<char>(kLeadC2));
  }
  if (b == kBel && osc_) {
    endHeld("\x07", out);
    state_ = State::kGround;
    return;
  }
  if (b == kEsc) {
    endHeld({}, out);  // sets after_
    const After after = after_;
    startEscape(after);
    return;
  }
  if (b == kCan || b == kSub) {
    leave(false, out);
    out.push_back(b);
    state_ = State::kGround;
    return;
  }
  if (b == kLeadC2) {
    lead_ = true;
    leadAt_ = pos_;
    return;
  }
  held_.push_back(static_cast<char>(b));
  if (isC0(b) || b == kDel) return;
  // Soon known not to be a query: passed on from here.
  bool pass = held_.size() >= kMaxHeld;
  if (state_ == State::kOscHead) {
    if (b == ';') {
      const auto n = number(std::string_view(held_).substr(2, held_.size() - 3));
      if (n && hasOscQueries(*n)) {
        state_ = State::kOscQuery;
      } else {
        pass = true;
      }
    } else if (b < '0' || b > '9' || held_.size() > 2 + kMaxOscNumber) {
      pass = true;
    }
  } else if (state_ == State::kApcHead) {
    if (held_.size() == 3 && b != 'G') {
      pass = true;
    } else if (b == ';') {
      if (isQueryApc(held_)) {
        leave(false, out);
        state_ = State::kStringDrop;
        return;
      }
      pass = true;
    } else if (held_.size() >= kMaxControl) {
      pass = true;
    }
  }
  if (pass) {
    keep(out);
    state_ = State::kStringPass;
  }
}

void QueryFilter::endHeld(std::string_view terminator, std::vector<std::uint8_t>& out) {
  bool drop = false;
  std::string rewrite;
  if (state_ == State::kApcHead) {
    drop = isQueryApc(held_);
  } else if (state_ == State::kOscQuery) {
    const std::string content = body(held_);
    const auto verdict = classifyOsc(content, terminator == "\x07" ? "\x07" : kST);
    drop = verdict.what != OscVerdict::kKeep;
    rewrite = verdict.text;
  }
  if (drop) {
    leave(false, out);
    out.insert(out.end(), rewrite.begin(), rewrite.end());
  } else {
    keep(out);
    out.insert(out.end(), terminator.begin(), terminator.end());
  }
  // An ST that follows goes with the string; a rewrite ended its own.
  if (terminator.empty()) after_ = drop ? After::kDropped : After::kKept;
}

}  // namespace quillvex::session
