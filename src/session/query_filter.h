// Terminal queries left out of output shown again.
//
// A program asks the terminal it runs on for reports: where the cursor is,
// what the terminal is and which version, the state of a mode or a setting,
// a colour, the clipboard, the window's size. The terminal answers on its
// input, that is as keystrokes to whatever reads the terminal. When a
// session's scrollback is shown again to a viewer who comes later, those
// questions are old: the program that asked had its answers (or is gone),
// and a new answer would land in whatever reads the terminal now, most often
// the shell's command line. A QueryFilter copies such a stream with the
// queries left out and every other byte as it came.
//
// The queries: device status and cursor position reports (CSI n, CSI ? n),
// device attributes (CSI c, CSI > c, CSI = c, with no parameter or 0), mode
// requests (CSI $ p, CSI ? $ p), the terminal's version (CSI > q), the
// window reports of CSI t (11, 13 to 16, 18 to 21), the keyboard flags
// (CSI ? u), key modifier options (CSI ? m), graphics attributes read
// (CSI ? S), the presentation, state and checksum reports (CSI $ w, $ u, & u,
// " v, * y, CSI x, # |), the terminal id (ESC Z), the answerback (ENQ);
// setting and capability requests (DCS $ q, DCS + q); colour queries
// (OSC 4 and 5 with "?" for a colour, OSC 10 to 19 with "?", OSC 21 keys
// with "?"), the clipboard (OSC 52 with "?" for the data), the font
// (OSC 50 ?), the pointer shape (OSC 22 ?), notifications (OSC 99 p=?),
// OSC 1337 ReportCellSize and ReportVariable, OSC 5522 type=read, and the
// graphics query (APC G a=q). Each may begin with ESC or with the UTF-8
// form of its C1 introducer, and strings end with BEL (OSC), ST (ESC \ or
// its C1 form), or any ESC. A colour sequence that both sets and asks is
// rewritten to the setting alone.
//
// Sequences may be split anywhere between calls: the bytes of one that may
// still turn out to be a query are held until it ends (or grows too long to
// be one, kMaxHeld, and is passed on). A sequence that another one, CAN, SUB
// or a C1 control cuts off before its end is left out as well, but for the
// C0 controls it held, which the terminal carries out in place: the
// terminal ignores it anyway, and passed on, it could join with what
// follows a query left out into a sequence of its own. For the same reason,
// where a query left out was what ended a string or a long control sequence
// passed on before it, an ST (or a CAN) takes its place, and a 0xC2 byte that
// begins no UTF-8 character is left out (after something left out, it could
// make a C1 control of the next byte).
//
// A stream may begin in the middle of a sequence (the scrollback's oldest
// bytes overwritten): the rest is plain text to the filter as to the
// terminal, and without its introducer it asks nothing.
//
// The stream's end: the bytes after it (live output) are not filtered, but
// a sequence begun before the end goes on in them. finish() takes just the
// rest of that sequence, so that a query cut by the end is left out whole
// and anything else arrives as it came.
//
// Not thread-safe: one filter for one stream, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvex::session {

class QueryFilter {
 public:
  // The longest sequence held while it may still be a query; a longer one
  // is passed on as it goes.
  static constexpr std::size_t kMaxHeld = 4096;

  // Appends `in` to `out` with the queries left out. Bytes of a sequence not
  // complete yet are held for the next call.
  void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  // For the bytes that follow the filtered stream: takes from `in` only the
  // rest of a sequence begun in the stream (left out with its start when it
  // is a query, else passed on as it came) and returns how many bytes of
  // `in` that was. The bytes after them belong to no sequence of the stream
  // and are the caller's to pass on unchanged. While pending() holds after
  // it, the next bytes go to finish() too. REQUIRES: no feed() after it.
  std::size_t finish(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  // A sequence begun in what was fed is not over: its bytes are held, or it
  // is a query string whose rest is being left out.
  bool pending() const { return !held_.empty() || lead_ || state_ == State::kStringDrop; }
  // How many of the last bytes taken belong to the pending sequence (0 when
  // none): a new filter given the stream from that many bytes back goes on
  // as this one would (but for an ST or CAN that stands in for a query left
  // out, as above: the new one does not know what came before).
  std::uint64_t pendingSize() const;
  // Forgets what is held and where the stream stood (it has a gap).
  void reset();

 private:
  enum class State : std::uint8_t {
    kGround,      // plain output
    kLead,        // a 0xC2 byte held: the UTF-8 form of a C1 control may follow
    kEscape,      // ESC held
    kEscInter,    // ESC and intermediate bytes held
    kCsi,         // a control sequence held
    kCsiPass,     // a control sequence too long to be a query, passed on to its end
    kOscHead,     // an OSC held up to its number
    kOscQuery,    // an OSC whose number has queries, held to its end
    kDcsHead,     // a DCS held up to its final byte
    kApcHead,     // an APC held up to its first bytes
    kStringPass,  // a string passed on to its end
    kStringDrop,  // a query string left out to its end
  };
  // What became of the string that the ESC held in kEscape ended.
  enum class After : std::uint8_t { kNothing, kKept, kDropped };

  // Takes one byte (pos_ is its place in the stream).
  void step(std::uint8_t b, std::vector<std::uint8_t>& out);
  bool cutShort(std::uint8_t b, bool executed, std::vector<std::uint8_t>& out, bool& again);
  // A byte in a string held whole (kOscHead, kOscQuery, kApcHead).
  void heldString(std::uint8_t b, std::vector<std::uint8_t>& out);
  // The held string ends with `terminator` (empty: an ESC ended it).
  void endHeld(std::string_view terminator, std::vector<std::uint8_t>& out);
  void startEscape(After after);
  void startC1(std::uint8_t c1, std::uint64_t at, std::vector<std::uint8_t>& out);
  // Passes the held bytes on as they came.
  void keep(std::vector<std::uint8_t>& out);
  // Leaves the held bytes out: in their place the closer, if any, and with
  // `executed` the C0 controls among them (but ENQ, itself a query).
  void leave(bool executed, std::vector<std::uint8_t>& out);

  static constexpr std::uint64_t kNotFinishing = std::numeric_limits<std::uint64_t>::max();

  State state_ = State::kGround;
  bool osc_ = false;  // the string is an OSC (BEL ends it too)
  After after_ = After::kNothing;
  std::string held_;            // the held sequence, from its introducer on
  std::string_view closer_;     // what stands in for the held introducer when it is left out
  bool lead_ = false;           // in a string: a 0xC2 byte taken, not in held_
  std::uint64_t pos_ = 0;       // bytes taken so far
  std::uint64_t seqBegin_ = 0;  // where the held or left-out sequence began
  std::uint64_t leadAt_ = 0;    // where the lead byte was
  std::uint64_t liveFrom_ = kNotFinishing;  // in finish(): the first byte after the stream
};

}  // namespace quillvex::session
