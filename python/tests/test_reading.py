"""Status, listing and reading through the module against mbtool's JSON on
the same bases: written by the library, and by hand (code page 437 names,
a long text, holes and leaks, damage)."""

import fcntl
import json
import os
import struct
import unittest

import msgbase
from support import (FIXTURES, ScratchTest, fixture, library_base, mbtool, mbtool_json,
                     mbtool_sentence, post_with_mbtool)


def listed(base):
    """Base.messages() in full, and the Error that ended it (or None)."""
    entries = []
    try:
        for entry in base.messages():
            entries.append(entry)
    except msgbase.Error as e:
        return entries, e
    return entries, None


class ReadingMatchesMbtool(ScratchTest):
    def bases(self):
        """(name, base path) of every base the comparisons run on."""
        yield "library", library_base(self.path("library"))
        for kind in FIXTURES:
            yield kind, fixture(kind, self.path(kind))

    def test_status_and_messages_are_mbtool_list_json(self):
        for name, path in self.bases():
            with self.subTest(base=name), msgbase.Base(path) as base:
                expected = mbtool_json("list", path)
                self.assertEqual(base.status(), expected["status"])
                entries, failure = listed(base)
                self.assertEqual(entries, expected["messages"])
                # Keys in mbtool's order too, so a document built from them
                # prints the same.
                self.assertEqual([list(e) for e in entries],
                                 [list(e) for e in expected["messages"]])
                if name == "damaged":
                    self.assertIsNotNone(failure)
                    self.assertEqual(failure.code, msgbase.INDEX_SHORT)
                    self.assertEqual(failure.sentence, mbtool_sentence("list", path))
                else:
                    self.assertIsNone(failure)

    def test_each_message_is_its_mbtool_read_json(self):
        for name, path in self.bases():
            numbers = [e["number"] for e in mbtool_json("list", path)["messages"] if "number" in e]
            self.assertTrue(numbers)
            with msgbase.Base(path) as base:
                for number in numbers:
                    with self.subTest(base=name, number=number):
                        done = mbtool("read", path, number, "--json")
                        shown = json.loads(done.stdout)["messages"]
                        if done.returncode == 0:
                            self.assertEqual(base.read(number), shown[0])
                            continue
                        with self.assertRaises(msgbase.Error) as caught:
                            base.read(number)
                        self.assertNotEqual(caught.exception.code, msgbase.OK)
                        self.assertEqual(caught.exception.sentence,
                                         mbtool_sentence("read", path, number))
                        # A message shown in part is the module's in part too.
                        self.assertEqual(caught.exception.message, shown[0] if shown else None)

    def test_damaged_listing_names_the_unreadable_header(self):
        path = fixture("damaged", self.path("damaged"))
        with msgbase.Base(path) as base:
            iterator = base.messages()
            entries = [next(iterator) for _ in range(4)]
            with self.assertRaises(msgbase.Error) as caught:
                next(iterator)  # the status counts a fifth
            self.assertEqual(caught.exception.code, msgbase.INDEX_SHORT)
            with self.assertRaises(StopIteration):
                next(iterator)
        self.assertEqual([e["number"] for e in entries], [1, 2, 3, 4])
        self.assertIn("error", entries[1])
        self.assertIn("can't be read", entries[1]["error"])
        self.assertNotIn("error", entries[2])


class RawBytes(ScratchTest):
    def test_raw_gives_the_stored_bytes(self):
        path = fixture("cp437", self.path("cp437"))
        with msgbase.Base(path) as base:
            raw = base.read(1, raw=True)
            shown = base.read(1)
            listed_raw = next(base.messages(raw=True))
        self.assertEqual(raw["from"], b"J\x94rg \x9amlaut\xc9")
        self.assertEqual(raw["subject"], b"\x01\x02 \xb0\xb1\xb2 \xf8\xfb\xfd")
        self.assertEqual(raw["to_ext"], b"\xff\x80")
        self.assertEqual(raw["fields"][-1], {"type": 0x7F, "data": b"A\x00B\xfe"})
        self.assertEqual(raw["body"], b"Gr\x81\xe1 Gott\r\n\xda\xc4\xbf\r\n\x1b[0m\r\n")
        self.assertEqual({k: raw[k] for k in listed_raw}, listed_raw)
        for key in ("from", "to", "to_ext", "subject", "body"):
            self.assertEqual(shown[key], msgbase.cp437_to_utf8(raw[key]), key)
        self.assertEqual(shown["from"], "Jörg Ümlaut╔")

    def test_absent_fields_are_none_either_way(self):
        path = fixture("holes", self.path("holes"))
        with msgbase.Base(path) as base:
            for raw in (False, True):
                entry = base.read(10, raw=raw)
                self.assertIsNone(entry["from_ext"])
                self.assertIsNone(entry["to_ext"])

    def test_long_text_arrives_whole(self):
        path = fixture("long", self.path("long"))
        with msgbase.Base(path) as base:
            body = base.read(1, raw=True)["body"]
            parts = base.read(2, raw=True)["body"]
            empty = base.read(3)
        self.assertEqual(len(body), 300000)
        self.assertTrue(body.startswith(b"Line 0 of a long text \xb3"))
        # Only the text fields, each after its prefix word.
        self.assertEqual(parts, b"first part\r\nsecond part\r\n")
        self.assertEqual((empty["body"], empty["data_length"]), ("", 0))


class OpenAndReadFailures(ScratchTest):
    def test_failures_carry_code_and_mbtools_sentence(self):
        cases = [
            ("missing", None, msgbase.NO_FILE),
            ("foreign", "foreign", msgbase.NOT_A_BASE),
            ("unfinished", "unfinished", msgbase.UNFINISHED),
        ]
        for name, kind, code in cases:
            path = self.path(name)
            if kind:
                fixture(kind, path)
            for read_only in (True, False):
                with self.subTest(base=name, read_only=read_only):
                    with self.assertRaises(msgbase.Error) as caught:
                        msgbase.Base(path, read_only=read_only)
                    self.assertEqual(caught.exception.code, code)
                    self.assertEqual(caught.exception.name, msgbase._capi.CODE_NAMES[code])
                    if read_only:
                        self.assertEqual(str(caught.exception), mbtool_sentence("list", path))
                    else:
                        self.assertIn(name, str(caught.exception))

    def test_a_lock_held_past_the_time_out(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path, timeout=1) as base:
            holder = os.open(path + ".SHD", os.O_RDWR | os.O_CLOEXEC)
            self.addCleanup(os.close, holder)
            status_region = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 32, 0)
            fcntl.fcntl(holder, fcntl.F_OFD_SETLK, status_region)
            for name, call in (("status", base.status), ("messages", base.messages)):
                with self.subTest(call=name):
                    with self.assertRaises(msgbase.Error) as caught:
                        call()
                    self.assertEqual(caught.exception.code, msgbase.BUSY)
                    self.assertIn(path + ".SHD", caught.exception.sentence)
            fcntl.fcntl(holder, fcntl.F_OFD_SETLK,
                        struct.pack("hhqqi4x", fcntl.F_UNLCK, os.SEEK_SET, 0, 32, 0))
            self.assertEqual(base.status()["message_count"], 4)

    def test_a_number_not_in_the_base(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path) as base:
            with self.assertRaises(msgbase.Error) as caught:
                base.read(99)
            self.assertEqual(caught.exception.code, msgbase.NOT_FOUND)
            self.assertEqual(caught.exception.sentence, mbtool_sentence("read", path, 99))
            self.assertEqual(base.read(1)["number"], 1)  # the base goes on


class ListingWhileOthersPost(ScratchTest):
    def test_messages_are_those_counted_when_asked(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path) as base:
            numbers = []
            for entry in base.messages():
                numbers.append(entry["number"])
                if len(numbers) == 1:
                    post_with_mbtool(path, subject="Added meanwhile")
                # Reading other messages in the loop uses the same base.
                self.assertEqual(base.read(entry["number"])["number"], entry["number"])
            self.assertEqual(numbers, [1, 2, 3, 4])
            self.assertEqual([e["number"] for e in base.messages()], [1, 2, 3, 4, 5])


if __name__ == "__main__":
    unittest.main()
