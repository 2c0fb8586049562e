#!/usr/bin/python3
"""The stand-in's web page in a real browser: headless Chromium, the built
agent registered with the built stand-in, what the terminal shows read
through xterm.js's buffer.

    QUILLVEX_BUILD=build/normal tests/browser/page_test.py [TestClass[.test]]

QUILLVEX_SCREENSHOT=FILE makes ScreenshotTest write its picture there (the
default is page.png in the build's tests/browser folder).
"""

import http.client
import os
import re
import socket
import sys
import unicodedata
import unittest

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Host, Page, wait_until  # noqa: E402


class PageTestBase(unittest.TestCase):
    """One host and one browser for a class of tests; each test opens
    sessions of its own."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(harness.build_dir())
        try:
            cls.driver = harness.browser()
        except Exception:
            cls.host.close()
            raise
        cls.page = Page(cls.driver, cls.driver.current_window_handle)
        cls.page.load(cls.host.web)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.close()

    def open_tab(self, width, height, url):
        """A second window of its own size on `url`."""
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('window')
        self.driver.set_window_size(width, height)
        tab = Page(self.driver, self.driver.current_window_handle)
        tab.load(url)
        self.driver.switch_to.window(first)
        return tab

    def wait_size(self, sid, size):
        wait_until(lambda: self.host.session_size(sid) == size, timeout=20,
                   what=lambda: 'session %s at %dx%d; quillvex list says:\n%s' %
                   (sid, size[0], size[1], self.host.quillvex('list')))


class TerminalTest(PageTestBase):
    def test_a_typed_command_runs_in_the_session(self):
        self.page.new_session()
        self.page.type('echo $((6*7))\n')
        self.page.wait_line('42')

    def test_the_window_size_becomes_the_session_size(self):
        sid = self.page.new_session()
        for width, height in ((1000, 640), (760, 520)):
            self.driver.set_window_size(width, height)
            # The terminal may refit in more than one step after a resize:
            # each look takes the size it has now, until the tab, its text
            # and the session agree on one.
            def settled():
                size = self.page.size()
                return (size[0] < 200 and 'this tab %d×%d' % size in self.page.text('sizes') and
                        self.host.session_size(sid) == size)
            wait_until(settled, what=lambda: 'the tab at %dx%d and its session alike; '
                       'quillvex list says:\n%s' % (self.page.size() + (self.host.quillvex('list'),)))
            wait_until(lambda: 'session %d×%d' % self.page.size() in self.page.text('sizes'),
                       what='the session size on the page')

    def test_two_tabs_take_the_smaller_size_and_the_larger_again_when_one_goes(self):
        self.driver.set_window_size(1200, 800)
        sid = self.page.new_session()
        big = self.page.size()
        self.wait_size(sid, big)
        small_tab = self.open_tab(780, 420, self.host.web + '&session=' + sid)
        wait_until(lambda: small_tab.current() == sid, what='the second tab on the session')
        small = small_tab.size()
        self.assertLess(small[0], big[0])
        self.assertLess(small[1], big[1])
        self.wait_size(sid, small)
        # Each tab says the session's size beside its own.
        for tab, own in ((self.page, big), (small_tab, small)):
            wait_until(lambda: tab.text('sizes') == 'this tab %d×%d · session %d×%d' %
                       (own + small), what=lambda: 'sizes: %s' % tab.text('sizes'))
        # Both are viewers of it: typing in one shows in the other.
        small_tab.type('echo $((6*7))\n')
        self.page.wait_line('42')
        small_tab.focus().close()
        self.driver.switch_to.window(self.page.handle)
        self.wait_size(sid, big)

    def test_utf8_split_at_every_byte_offset_shows_as_printed(self):
        # Accents, CJK, an emoji, a combining mark: every split of its bytes
        # into two output chunks, one line each.
        text = 'café naïve 日本語 😀 e\u0301 ✓'
        data = text.encode()
        script = ['printf "begin\\n"']
        for k in range(1, len(data)):
            first = ''.join('\\%03o' % b for b in data[:k])
            rest = ''.join('\\%03o' % b for b in data[k:])
            script.append("printf '%s'; sleep 0.05; printf '%s\\n'" % (first, rest))
        script.append('printf "%s\\n" end')
        printer = self.host.write_file('printer.sh', '\n'.join(script) + '\n')
        self.page.new_session()
        self.page.type('clear; sh %s\n' % printer)
        self.page.wait_line('end', timeout=60)
        lines = [l.rstrip() for l in self.page.buffer()]
        printed = lines[lines.index('begin') + 1:lines.index('end')]
        self.assertEqual(len(printed), len(data) - 1)
        for k, line in enumerate(printed, 1):
            self.assertEqual(line, text, 'split after byte %d' % k)
        self.assertNotIn('\ufffd', '\n'.join(lines))
        # Each character takes the cells the host's C library gives it (two
        # for CJK and the emoji, none for the combining mark), so that the
        # terminal's cursor is where the shell thinks it is.
        def cells(c):
            if unicodedata.combining(c):
                return 0
            return 2 if unicodedata.east_asian_width(c) in 'WF' else 1
        row = lines.index('begin') + 1
        column = self.page.js(
            'const l = window.term.buffer.active.getLine(arguments[0]);'
            'for (let x = 0; x < l.length; x++) if (l.getCell(x).getChars() === "✓") return x;'
            'return -1;', row)
        self.assertEqual(column, sum(cells(c) for c in text[:-1]))

    def test_a_paste_larger_than_a_message_arrives_whole(self):
        # 1,000 lines of 100 bytes: more than the 64 KiB a message may have.
        text = ''.join('%04d %s\n' % (i, 'x' * 94) for i in range(1000))
        pasted = os.path.join(self.host.dir, 'pasted.txt')
        self.page.new_session()
        self.page.type('cat > %s\n' % pasted)
        # cat runs once the shell has made its file and turned off
        # bracketed paste (which would wrap the paste in markers).
        wait_until(lambda: os.path.exists(pasted) and
                   not self.page.js('return window.term.modes.bracketedPasteMode'),
                   what='cat running')
        self.page.js('window.term.paste(arguments[0]);', text)
        wait_until(lambda: os.path.exists(pasted) and os.path.getsize(pasted) == len(text),
                   timeout=60, what=lambda: 'the paste in the file (%d of %d bytes)' %
                   (os.path.getsize(pasted) if os.path.exists(pasted) else -1, len(text)))
        self.page.type('\x04')
        self.page.type('echo $((6*7))\n')
        self.page.wait_line('42')
        with open(pasted) as f:
            self.assertEqual(f.read(), text)

    def test_a_full_screen_program_draws_and_quits_cleanly(self):
        listing = self.host.write_file('listing.txt',
                                       ''.join('line %03d\n' % i for i in range(1, 201)))
        self.page.new_session()
        self.page.type('less %s\n' % listing)
        lines = self.page.wait_screen(lambda s: s and s[0].startswith('line 001'), 'less')
        self.assertEqual(self.page.js('return window.term.buffer.active.type'), 'alternate')
        rows = len(lines)
        self.assertEqual(lines[rows - 2].rstrip(), 'line %03d' % (rows - 1))
        self.page.type('q')
        self.page.wait_screen(lambda s: not any(l.startswith('line ') for l in s),
                              'the shell\'s screen back')
        self.assertEqual(self.page.js('return window.term.buffer.active.type'), 'normal')
        self.page.type('echo $((6*7))\n')
        self.page.wait_line('42')

    def test_a_reload_replays_the_scrollback(self):
        sid = self.page.new_session()
        self.page.type('echo mark-$((40+2))\n')
        self.page.wait_line('mark-42')
        self.page.focus().refresh()
        wait_until(lambda: self.page.current() == sid, what='the session open again')
        self.page.wait_line('mark-42')

    def test_a_reload_types_no_answer_to_a_query_in_the_scrollback(self):
        # xterm.js answers the cursor position, attribute and colour queries
        # a program sends. The tab open then does (its answers shown by the
        # program, with a line typed after them); the replay a reload gets
        # asks nothing, so nothing but the typed command reaches the shell.
        asker = self.host.write_file('asker.sh', (
            "stty -echo -icanon min 1\n"
            "printf '\\033[6n\\033[c\\033]11;?\\007asked\\n'\n"
            "IFS= read -r line\n"
            "printf 'got:%s\\n' \"$line\" | cat -v\n"
            "stty sane\n"))
        sid = self.page.new_session()
        self.page.type('sh %s\n' % asker)
        # The page answered while it took the output, ahead of the line.
        self.page.wait_line('asked')
        self.page.type('one\n')
        lines = self.page.wait_screen(lambda s: any(l.rstrip().endswith('one') and
                                                    l.startswith('got:') for l in s),
                                      'the live answers and the typed line')
        got = next(l.rstrip() for l in lines if l.startswith('got:'))
        self.assertRegex(got, r'^got:\^\[\[\d+;\d+R\^\[\[\?[\d;]+c.*one$')

        # A second tab, while the first stays, is shown the service's own
        # copy of the output, which asks nothing either.
        other = self.open_tab(900, 500, self.host.web + '&session=' + sid)
        wait_until(lambda: other.current() == sid, what='the second tab on the session')
        other.wait_screen(lambda s: any(l.startswith('got:') for l in s), 'the output again')
        other.type('echo three-$((1+2))\n')
        lines = [l.rstrip() for l in other.wait_line('three-3')]
        command = lines[lines.index('three-3') - 1]
        self.assertEqual(command[1:], ' echo three-$((1+2))', '\n'.join(lines))
        other.focus().close()
        self.driver.switch_to.window(self.page.handle)

        # With the second tab gone, the reload is the session's only viewer:
        # the agent replays the scrollback to it.
        self.page.focus().refresh()
        wait_until(lambda: self.page.current() == sid, what='the session open again')
        self.page.wait_screen(lambda s: any(l.startswith('got:') for l in s), 'the scrollback')
        self.page.type('echo two-$((1+1))\n')
        lines = [l.rstrip() for l in self.page.wait_line('two-2')]
        command = lines[lines.index('two-2') - 1]
        # The prompt ('$ ', or '# ' for root), then the command alone.
        self.assertEqual(command[1:], ' echo two-$((1+1))', '\n'.join(lines))

    def test_an_exit_shows_the_end_and_its_exit_code(self):
        sid = self.page.new_session()
        self.page.type('exit 3\n')
        self.page.wait_line('[session ended with exit code 3]')
        wait_until(lambda: sid not in self.page.js(
            'return [...document.querySelectorAll("#sessions td.id")].map(e => e.textContent)'),
            what='the session gone from the list')


    def test_the_close_button_ends_the_session(self):
        sid = self.page.new_session()
        self.page.focus().find_element(harness.By.ID, 'close').click()
        self.page.wait_screen(
            lambda s: any(re.fullmatch(r'\[session ended with exit code -?\d+\]', l.rstrip())
                          for l in s), 'the end of the session')
        wait_until(lambda: self.host.session_size(sid) is None, what='the session gone')


class AgentRestartTest(PageTestBase):
    def test_the_page_says_offline_while_the_agent_is_away_then_shows_the_session_again(self):
        sid = self.page.new_session()
        self.page.type('echo before\n')
        self.page.wait_line('before')
        self.host.stop_agent()
        wait_until(lambda: (self.page.text('offline') or '').startswith('The host is offline'),
                   what='the offline line')
        self.assertEqual(self.page.text('link'), 'offline')
        self.host.start_agent()
        self.page.wait_online()
        wait_until(lambda: self.page.text('offline') is None, what='the offline line gone')
        self.assertEqual(self.page.current(), sid)
        self.page.type('echo $((6*7))\n')
        self.page.wait_line('42')


class ViewerSocketTest(unittest.TestCase):
    """The tab's WebSocket opens only with this run's key, from the page's own
    origin, on a loopback name: a page of another site, or another local
    user without the key, gets no shell."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(harness.build_dir())

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def upgrade(self, key, origin, host=None):
        port = int(self.host.web.split(':')[2].split('/')[0])
        host = host or '127.0.0.1:%d' % port
        c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
        headers = {'Host': host, 'Upgrade': 'websocket', 'Connection': 'Upgrade',
                   'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13'}
        if origin:
            headers['Origin'] = origin
        c.request('GET', '/ws/viewer?key=' + key, headers=headers)
        status = c.getresponse().status
        c.close()
        return status

    def test_the_upgrade_needs_the_key_the_origin_and_a_loopback_host(self):
        key = self.host.web.split('key=')[1]
        port = self.host.web.split(':')[2].split('/')[0]
        own = 'http://127.0.0.1:' + port
        cases = [
            (key, own, None, 101),
            (key, 'http://localhost:' + port, 'localhost:' + port, 101),
            ('', own, None, 401),
            (key[:-1] + ('0' if key[-1] != '0' else '1'), own, None, 401),
            (key + '0', own, None, 401),
            (key, 'http://evil.example', None, 403),
            (key, 'http://127.0.0.1:1', None, 403),
            (key, None, None, 403),
            (key, 'http://evil.example:' + port, 'evil.example:' + port, 403),
        ]
        for k, origin, host, want in cases:
            with self.subTest(key=k == key, origin=origin, host=host):
                self.assertEqual(self.upgrade(k, origin, host), want)

    def test_tabs_past_sixteen_are_refused_until_one_goes(self):
        port = int(self.host.web.split(':')[2].split('/')[0])
        key = self.host.web.split('key=')[1]
        own = 'http://127.0.0.1:%d' % port
        held = []
        for _ in range(16):
            c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
            c.request('GET', '/ws/viewer?key=' + key, headers={
                'Origin': own, 'Upgrade': 'websocket', 'Connection': 'Upgrade',
                'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13'})
            self.assertEqual(c.getresponse().status, 101)
            held.append(c)
        self.assertEqual(self.upgrade(key, own), 503)
        held.pop().close()
        wait_until(lambda: self.upgrade(key, own) == 101, what='a tab let in again')
        for c in held:
            c.close()

    def test_a_tab_that_reads_nothing_is_dropped_and_holds_up_nothing(self):
        port = int(self.host.web.split(':')[2].split('/')[0])
        key = self.host.web.split('key=')[1]
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(30)
        sock.connect(('127.0.0.1', port))
        sock.sendall(('GET /ws/viewer?key=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                      'Origin: http://127.0.0.1:%d\r\nUpgrade: websocket\r\n'
                      'Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n'
                      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n' %
                      (key, port, port)).encode())

        def frame(opcode, payload):
            # A client's frame: final, masked (with a zero mask), length.
            n = len(payload)
            head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else
                                               bytes([0x80 | 126]) + n.to_bytes(2, 'big'))
            return head + b'\0\0\0\0' + payload

        seen = b''

        def read_until(text):
            nonlocal seen
            while text not in seen:
                more = sock.recv(4096)
                self.assertTrue(more, 'the tab\'s socket closed: %r' % seen)
                seen += more

        read_until(b'\r\n\r\n')  # the handshake's answer, before any frame
        sock.sendall(frame(1, b'{"type":"open","session_id":"","cols":80,"rows":24}'))
        read_until(b'"attached"')
        sid = re.search(rb'"attached","session_id":"([^"]+)"', seen).group(1).decode()
        at = self.host.mark()
        # 64 MB of output that this tab never reads.
        sock.sendall(frame(2, b"head -c 64000000 /dev/zero | tr '\\0' x\n"))
        self.host.wait_line(r'^web dropped \d+ viewer too slow$', at, timeout=120)
        # The stand-in and the agent's link go on: a ping is answered, the
        # session is listed, and a tab of the page still gets a shell.
        self.host.command('ping')
        self.host.wait_line(r'^recv \{"type":"pong"', at)
        self.assertIsNotNone(self.host.session_size(sid))
        sock.close()

    def test_the_page_is_served_without_the_key_and_nothing_else_is(self):
        port = int(self.host.web.split(':')[2].split('/')[0])
        for path, want in (('/', 200), ('/xterm.js', 200), ('/app.js', 200),
                           ('/../web/index.html', 404), ('/package.json', 404)):
            with self.subTest(path=path):
                c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
                c.request('GET', path)
                r = c.getresponse()
                self.assertEqual(r.status, want)
                if want == 200:
                    self.assertIn("default-src 'self'", r.getheader('Content-Security-Policy'))
                c.close()


class ScreenshotTest(PageTestBase):
    """The README's picture of the page: two sessions, one of them open."""

    def test_screenshot(self):
        out = os.environ.get('QUILLVEX_SCREENSHOT') or os.path.join(
            harness.build_dir(), 'tests/browser/page.png')
        self.driver.set_window_size(1180, 700)
        self.page.new_session()
        sid = self.page.new_session()
        self.page.type('uname -sm; echo "6 × 7 = $((6*7))"\n')
        self.page.wait_line('6 × 7 = 42')
        self.page.type("printf '\\033[1;32m%s\\033[0m \\033[1;34m%s\\033[0m\\n' green blue\n")
        self.page.wait_line('green blue')
        self.page.type('ls -l /usr\n')
        self.page.wait_screen(lambda s: any(l.startswith('total') for l in s), 'ls')
        wait_until(lambda: sid in (self.page.text('current') or ''))
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(out))


if __name__ == '__main__':
    harness.require_browser()
    unittest.main(verbosity=2)
