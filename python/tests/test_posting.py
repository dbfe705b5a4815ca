"""Posting through the module, read back with mbtool: the same message as
mbtool post composes from the same options, and failures that raise and
leave nothing half-written."""

import io
import os
import sys
import unittest
from unittest import mock

import msgbase
from support import ScratchTest, mbtool, mbtool_json, mbtool_sentence

TIMES = ("written_time", "imported_time")


def without_times(document):
    for message in document["messages"]:
        for key in TIMES:
            message.pop(key)
    return document


class PostLikeMbtool(ScratchTest):
    # (name, Base.post keyword arguments beyond the defaults, mbtool post
    # arguments beyond the defaults, text on mbtool's standard input)
    CASES = [
        ("plain", {"body": b"Hello\r\nworld\r\n"}, [], b"Hello\r\nworld\r\n"),
        ("code page 437 names",
         {"to": "Jörg Ümlaut", "from_": "Sysop ░▒", "subject": "Grüße ½ α", "body": b"x"},
         ["--to", "Jörg Ümlaut", "--from", "Sysop ░▒", "--subject", "Grüße ½ α"], b"x"),
        ("names as stored bytes",
         {"to": b"J\x94rg", "from_": b"\xb0", "subject": b"\xab"},
         ["--to", "Jörg", "--from", "░", "--subject", "½"], b""),
        ("numbers past 16 bits", {"to_number": 70000, "from_number": 4294967295},
         ["--to-number", "70000", "--from-number", "4294967295"], b""),
        ("placeholders",
         {"body": b"Dear {name}, {raw}{missing} {name}\r\n",
          "set": {"name": "Jürgen"}, "raw_set": [("raw", b"\x81\x82")]},
         ["--set", "name=Jürgen", "--raw-set", b"raw=\x81\x82"],
         b"Dear {name}, {raw}{missing} {name}\r\n"),
        ("no text", {}, [], b""),
        ("no sync", {"body": b"bulk\r\n", "no_sync": True}, ["--no-sync"], b"bulk\r\n"),
    ]

    def post_both(self, name, extra_kwargs, extra_args, stdin):
        """Posts the case into two new bases, by the module and by mbtool (whose
        last value of an option given twice counts); the two base paths."""
        mine, theirs = self.path(f"{name}-module"), self.path(f"{name}-mbtool")
        for path in (mine, theirs):
            mbtool("create", path)
        kwargs = {"to": "User", "to_number": 2, "from_": "Sysop", "from_number": 1,
                  "subject": "Hello", **extra_kwargs}
        with msgbase.Base(mine, read_only=False) as base:
            self.assertEqual(base.post(**kwargs), 1)
        done = mbtool("post", theirs, "--to", "User", "--to-number", 2, "--from", "Sysop",
                      "--from-number", 1, "--subject", "Hello", *extra_args, stdin=stdin)
        self.assertEqual(done.returncode, 0, done.stderr)
        return mine, theirs

    def test_the_message_is_the_one_mbtool_posts(self):
        for name, kwargs, args, stdin in self.CASES:
            with self.subTest(case=name):
                mine, theirs = self.post_both(name, kwargs, args, stdin)
                self.assertEqual(without_times(mbtool_json("read", mine, 1)),
                                 without_times(mbtool_json("read", theirs, 1)))
                self.assertEqual(mbtool_json("check", mine), {"damage": [], "leaks": []})

    def test_body_from_a_file_and_from_standard_input(self):
        text = b"From a file\r\n\xb0\xb1\r\n" * 5000
        body = self.path("body.txt")
        with open(body, "wb") as f:
            f.write(text)
        path = self.path("b")
        mbtool("create", path)
        with msgbase.Base(path, read_only=False) as base:
            first = base.post(to="A", to_number=1, from_="B", from_number=2, subject="s", body=body)
            with mock.patch.object(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"stdin\r\n"))):
                second = base.post(to="A", to_number=1, from_="B", from_number=2, subject="s",
                                   body="-")
            self.assertEqual(base.read(first, raw=True)["body"], text)
            self.assertEqual(base.read(second, raw=True)["body"], b"stdin\r\n")
        self.assertEqual(mbtool_json("read", path, 1)["messages"][0]["body"],
                         text.decode("cp437"))

    def test_extra_header_fields_follow_the_subject(self):
        path = self.path("b")
        mbtool("create", path)
        given = [(0x20, "Thïrd"), {"type": 0x7F, "data": b"A\x00B\xfe"}, (0x24, b"")]
        with msgbase.Base(path, read_only=False) as base:
            number = base.post(to="A", to_number=1, from_="B", from_number=2, subject="s",
                               fields=given)
            raw = base.read(number, raw=True)["fields"]
            # What read gives may be posted again as it is.
            again = base.post(to="A", to_number=1, from_="B", from_number=2, subject="s",
                              fields=raw[5:])
            self.assertEqual(base.read(again, raw=True)["fields"], raw)
        fields = mbtool_json("read", path, number)["messages"][0]["fields"]
        self.assertEqual([f["type"] for f in fields], [0x30, 0x34, 0x00, 0x04, 0x60, 0x20, 0x7F,
                                                       0x24])
        self.assertEqual(fields[5:], [{"type": 0x20, "data": "Thïrd"},
                                      {"type": 0x7F, "data": msgbase.cp437_to_utf8(b"A\x00B\xfe")},
                                      {"type": 0x24, "data": ""}])


class PostFailures(ScratchTest):
    def setUp(self):
        super().setUp()
        self.base_path = self.path("b")
        mbtool("create", self.base_path)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.fifo = fifo
        self.missing = self.path("missing.txt")

    def post(self, base, **changes):
        kwargs = {"to": "User", "to_number": 2, "from_": "Sysop", "from_number": 1,
                  "subject": "Hello", **changes}
        return base.post(**kwargs)

    def test_failures_raise_and_leave_the_base_as_it_was(self):
        # (name, changes to a good post, code, the mbtool post arguments that
        # give the same sentence, or words the sentence has, or None)
        cases = [
            ("character not in code page 437", {"to": "日本"}, msgbase.BAD_TEXT,
             "post: to: the text can't be written in code page 437"),
            ("text that is no UTF-8", {"subject": "a\udcc3b"}, msgbase.BAD_TEXT,
             "post: subject: the text is not valid UTF-8"),
            ("names too long", {"subject": "x" * 70000}, msgbase.TOO_LONG, None),
            ("missing body", {"body": self.missing}, msgbase.NO_FILE, ["-b", self.missing]),
            ("body not a regular file", {"body": self.fifo}, msgbase.IO, ["-b", self.fifo]),
            ("empty placeholder name", {"set": {"": "x"}}, msgbase.MISUSE, None),
            ("placeholder name with a brace", {"raw_set": {"a}": b"x"}}, msgbase.MISUSE, None),
            ("number below 0", {"to_number": -1}, msgbase.MISUSE, None),
            ("number past 32 bits", {"from_number": 2**32}, msgbase.MISUSE, None),
            ("number as text", {"to_number": "5"}, msgbase.MISUSE, None),
            ("number as bool", {"to_number": True}, msgbase.MISUSE, None),
            ("name not a text", {"to": 5}, msgbase.MISUSE, None),
            ("NUL in a name", {"from_": "a\0b"}, msgbase.MISUSE, None),
            ("body of a wrong type", {"body": 3.5}, msgbase.MISUSE, None),
            ("set not pairs", {"set": "name=x"}, msgbase.MISUSE, None),
            ("field type past 16 bits", {"fields": [(0x10000, b"x")]}, msgbase.MISUSE, None),
            ("field not a pair", {"fields": [b"xy"]}, msgbase.MISUSE, None),
            ("field longer than a header holds", {"fields": [(0x20, b"x" * 65536)]},
             msgbase.TOO_LONG, None),
            ("fields too long together", {"fields": [(0x20, b"x" * 40000)] * 2},
             msgbase.TOO_LONG, None),
        ]
        with msgbase.Base(self.base_path, read_only=False) as base:
            self.post(base)
            for name, changes, code, args in cases:
                with self.subTest(case=name):
                    with self.assertRaises(msgbase.Error) as caught:
                        self.post(base, **changes)
                    self.assertEqual(caught.exception.code, code, caught.exception.sentence)
                    self.assertTrue(caught.exception.sentence)
                    if isinstance(args, str):
                        self.assertIn(args, caught.exception.sentence)
                    elif args:
                        expected = mbtool_sentence("post", self.base_path, "--to", "U",
                                                   "--to-number", "1", "--from", "S",
                                                   "--from-number", "1", "-s", "x", *args)
                        self.assertEqual(caught.exception.sentence, expected)
                    self.assertEqual(base.status()["message_count"], 1)
            self.assertEqual(self.post(base), 2)
        self.assertEqual(mbtool_json("check", self.base_path), {"damage": [], "leaks": []})

    def test_a_read_only_base_refuses_posts(self):
        with msgbase.Base(self.base_path) as base:
            for no_sync in (False, True):
                with self.assertRaises(msgbase.Error) as caught:
                    self.post(base, no_sync=no_sync)
                self.assertEqual(caught.exception.code, msgbase.NOT_WRITABLE)
                self.assertIn(self.base_path, caught.exception.sentence)
        self.assertEqual(mbtool_json("list", self.base_path)["messages"], [])


if __name__ == "__main__":
    unittest.main()
