"""What the module's tests share: mbtool and base_fixture of the build tree
(MBTOOL, BASE_FIXTURE in the environment, as the ctest entry sets them),
a scratch directory per test, and bases made by the library (mbtool create
and post) or by hand (base_fixture)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

MBTOOL = os.environ.get("MBTOOL", "mbtool")
BASE_FIXTURE = os.environ.get("BASE_FIXTURE", "base_fixture")

# The hand-made bases of base_fixture that hold messages.
FIXTURES = ("cp437", "long", "holes", "damaged")

EXTENSIONS = ("SHD", "SDT", "SID", "SDA", "SHA", "SCH")


def mbtool(*args, stdin=None, check=True):
    """Runs mbtool (arguments str, int or bytes); its CompletedProcess
    (bytes). Fails the test on an exit
    status above 3 (a usage error or a crash) when `check`."""
    argv = [MBTOOL] + [a if isinstance(a, bytes) else str(a) for a in args]
    done = subprocess.run(argv, input=stdin, capture_output=True)
    if check and done.returncode not in (0, 1, 3):
        raise AssertionError(f"mbtool {' '.join(map(str, args))}: exit {done.returncode}: "
                             f"{done.stderr.decode(errors='replace')}")
    return done


def mbtool_json(*args):
    """The JSON document mbtool prints for `args` (--json added)."""
    return json.loads(mbtool(*args, "--json").stdout)


def mbtool_sentence(*args):
    """mbtool's first line on standard error, without its "mbtool: "."""
    line = mbtool(*args).stderr.decode("utf-8").splitlines()[0]
    return line.removeprefix("mbtool: ")


def fixture(kind, base):
    subprocess.run([BASE_FIXTURE, kind, str(base)], check=True)
    return base


def post_with_mbtool(base, to="User", to_number=2, from_="Sysop", from_number=1,
                     subject="Hello", body=b"Hello\r\n", extra=()):
    """Posts one message with mbtool; its number."""
    done = mbtool("post", base, "--to", to, "--to-number", to_number, "--from", from_,
                  "--from-number", from_number, "--subject", subject, *extra, stdin=body)
    if done.returncode != 0:
        raise AssertionError(f"mbtool post: {done.stderr.decode(errors='replace')}")
    return int(done.stdout)


def library_base(base):
    """A base made by the library through mbtool: messages in CP437 and
    ASCII, a long text, a message without text."""
    mbtool("create", base, "--limits", "7,8,9")
    post_with_mbtool(base)
    post_with_mbtool(base, to="Jörg Ümlaut", to_number=70001, subject="Grüße ░▒▓",
                     body="Grüß Gott\r\n".encode("cp437"))
    post_with_mbtool(base, subject="Long", body=b"0123456789abcdef\r\n" * 20000)
    post_with_mbtool(base, subject="Empty", body=b"")
    return base


def copy_base(base, dest):
    """The files of base `base` copied to base path `dest`."""
    for extension in EXTENSIONS:
        source = f"{base}.{extension}"
        if os.path.exists(source):
            shutil.copyfile(source, f"{dest}.{extension}")
    return dest


class ScratchTest(unittest.TestCase):
    """A test with its own scratch directory (self.dir, removed after)."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="msgbase-py-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def path(self, name):
        return os.path.join(self.dir, name)
