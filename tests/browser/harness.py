"""What the browser tests run on: the built stand-in service with its web
page, the built agent registered with it in private folders, and headless
Chromium driven through WebDriver.

Nothing here touches the real home: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR
point into a temporary folder that goes with the host. Every wait has a bound.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# ctest's code for a skipped test.
SKIP = 77
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:  # reported by require_browser()
    webdriver = None


def require_browser():
    """Exits with SKIP, saying why, when the browser or its driver is missing
    (scripts/bootstrap installs them)."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if webdriver is None:
        missing.append('python3-selenium')
    if missing:
        print('browser tests skipped: missing ' + ' '.join(missing) +
              ' (scripts/bootstrap installs them)', file=sys.stderr)
        sys.exit(SKIP)


def build_dir():
    d = os.environ.get('QUILLVEX_BUILD')
    if not d:
        sys.exit('QUILLVEX_BUILD must name the build folder')
    return d


def wait_until(pred, timeout=30.0, what='the condition', interval=0.05):
    """Polls pred until it returns a true value, which it returns; fails
    with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = pred()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError('timed out after %.0f s waiting for %s' %
                                 (timeout, what() if callable(what) else what))
        time.sleep(interval)


class Host:
    """The stand-in service (API, gateway and web page on loopback) and one
    agent registered with it, in a private temporary folder."""

    def __init__(self, build, shell='/bin/bash'):
        self.build = build
        self.bin = os.path.join(build, 'src/cli/quillvex')
        self.standin_bin = os.path.join(build, 'tools/quillvex-standin')
        self.dir = tempfile.mkdtemp(prefix='quillvex-browser-')
        self.home = os.path.join(self.dir, 'home')
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.dir, 'config'),
                   XDG_RUNTIME_DIR=os.path.join(self.dir, 'run'), SHELL=shell,
                   TERM='xterm-256color', LANG='C.UTF-8', LC_ALL='C.UTF-8',
                   LESSHISTFILE='-')
        for k in ('HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR'):
            os.makedirs(env[k], mode=0o700, exist_ok=True)
        # A login shell with a short prompt and no history file.
        with open(os.path.join(self.home, '.bash_profile'), 'w') as f:
            f.write("PS1='\\$ '\nunset HISTFILE\n")
        self.env = env
        self.lines = []
        self.cond = threading.Condition()
        self.agent = None

        key, token = os.path.join(self.dir, 'setup-key'), os.path.join(self.dir, 'agent-token')
        for path in (key, token):
            with open(path, 'w') as f:
                f.write(os.urandom(16).hex())
            os.chmod(path, 0o600)
        self.standin = subprocess.Popen(
            [self.standin_bin, '--token-file', token, '--setup-key-file', key,
             '--host-id', 'browser-host', '--web-port', '0', '--quiet'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.api = self.wait_line(r'^listening (\S+)').group(1)
        self.web = self.wait_line(r'^web (http\S+)').group(1)
        with open(key) as f:
            r = subprocess.run([self.bin, 'register', '--setup-key', '-', '--api', self.api,
                                '--name', 'browser-box'], stdin=f, env=env,
                               capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError('register failed: ' + r.stderr)
        self.start_agent()

    def _read(self):
        for line in self.standin.stdout:
            with self.cond:
                self.lines.append(line.rstrip('\n'))
                self.cond.notify_all()

    def wait_line(self, pattern, start=0, timeout=30.0):
        """The first event line from index `start` on that matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError('no stand-in line matching %r in:\n%s' %
                                         (pattern, '\n'.join(self.lines[-30:])))
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def command(self, line):
        self.standin.stdin.write(line + '\n')
        self.standin.stdin.flush()

    def start_agent(self):
        """Starts the agent and waits for its link."""
        at = self.mark()
        self.agent_log = open(os.path.join(self.dir, 'agent.log'), 'a')
        self.agent = subprocess.Popen([self.bin, 'run'], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=self.agent_log, stderr=self.agent_log)
        self.wait_line(r'^ws connected', at)
        self.wait_line(r'"type":"agent.hello"', at)

    def stop_agent(self):
        self.agent.send_signal(signal.SIGTERM)
        self.agent.wait(timeout=30)
        self.agent_log.close()
        self.agent = None

    def quillvex(self, *args):
        r = subprocess.run([self.bin, *args], env=self.env, capture_output=True, text=True,
                           timeout=30)
        return r.stdout + r.stderr

    def session_size(self, sid):
        """The size `quillvex list` gives session `sid`, as (cols, rows)."""
        for line in self.quillvex('list').splitlines():
            f = line.split()
            if f and f[0] == sid[:12]:
                m = re.fullmatch(r'(\d+)x(\d+)', f[2])
                return (int(m.group(1)), int(m.group(2)))
        return None

    def write_file(self, name, content, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, 'w' if isinstance(content, str) else 'wb') as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def close(self):
        if self.agent:
            self.agent.kill()
            self.agent.wait()
        self.standin.stdin.close()
        try:
            self.standin.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.standin.kill()
            self.standin.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def browser(width=1100, height=750):
    """Headless Chromium. Its sandbox needs user namespaces that root (as CI
    runs) is refused, so only then does it go without."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ('--headless=new', '--disable-gpu', '--no-first-run', '--disable-extensions',
              '--disable-dev-shm-usage', '--hide-scrollbars', '--force-device-scale-factor=1',
              '--window-size=%d,%d' % (width, height)):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)


# Lines of what the terminal shows: the viewport of its active buffer.
SCREEN_JS = """
const b = window.term.buffer.active, out = [];
for (let i = 0; i < window.term.rows; i++) {
  const l = b.getLine(b.viewportY + i);
  out.push(l ? l.translateToString(true) : '');
}
return out;"""
# Every line of the active buffer, scrollback included.
BUFFER_JS = """
const b = window.term.buffer.active, out = [];
for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
return out;"""


class Page:
    """One tab of the web page, in its own browser window."""

    def __init__(self, driver, handle):
        self.driver = driver
        self.handle = handle

    def focus(self):
        if self.driver.current_window_handle != self.handle:
            self.driver.switch_to.window(self.handle)
        return self.driver

    def js(self, script, *args):
        return self.focus().execute_script(script, *args)

    def load(self, url):
        self.focus().get(url)
        wait_until(lambda: self.js('return !!window.term'), what='the page\'s terminal')

    def text(self, element_id):
        return self.js('const e = document.getElementById(arguments[0]);'
                       'return e && !e.hidden ? e.textContent : null;', element_id)

    def screen(self):
        return self.js(SCREEN_JS)

    def buffer(self):
        return self.js(BUFFER_JS)

    def size(self):
        return tuple(self.js('return [window.term.cols, window.term.rows];'))

    def current(self):
        t = self.text('current') or ''
        return t[len('session '):] if t.startswith('session ') else ''

    def wait_online(self):
        wait_until(lambda: self.text('link') == 'online', what='the host online on the page')

    def new_session(self):
        self.wait_online()
        before = self.current()
        self.focus().find_element(By.ID, 'new').click()
        sid = wait_until(lambda: self.current() != before and self.current(),
                         what='a new session on the page')
        self.wait_screen(lambda lines: any(l.strip() for l in lines), 'a prompt')
        return sid

    def type(self, text):
        """Types into the terminal as a person does, key by key; a new line
        is the Enter key."""
        area = self.focus().find_element(By.CSS_SELECTOR, '.xterm-helper-textarea')
        for i, part in enumerate(text.split('\n')):
            if i:
                area.send_keys(Keys.ENTER)
            if part:
                area.send_keys(part)

    def wait_screen(self, pred, what, timeout=30.0):
        """Waits until pred holds of the screen's lines; returns them."""
        return wait_until(lambda: (lambda s: s if pred(s) else None)(self.screen()),
                          timeout=timeout,
                          what=lambda: what + '; the screen shows:\n' + '\n'.join(self.screen()))

    def wait_line(self, text, timeout=30.0):
        return self.wait_screen(lambda lines: text in [l.rstrip() for l in lines],
                                'a line %r' % text, timeout)
