"""Misuse raises msgbase.Error and never crashes: a closed base, wrong types
and numbers, one Base shared by threads, iterators left behind."""

import gc
import threading
import unittest

import msgbase
from support import ScratchTest, library_base, mbtool_json

POST = {"to": "User", "to_number": 2, "from_": "Sysop", "from_number": 1, "subject": "Hi"}


class ClosedBase(ScratchTest):
    def test_every_call_on_a_closed_base_raises(self):
        path = library_base(self.path("b"))
        base = msgbase.Base(path, read_only=False)
        left_open = base.messages()
        base.close()
        base.close()  # harmless
        calls = {
            "status": lambda: base.status(),
            "messages": lambda: base.messages(),
            "an iterator made before": lambda: next(left_open),
            "read": lambda: base.read(1),
            "post": lambda: base.post(**POST),
            "check": lambda: base.check(),
            "repair": lambda: base.repair(),
            "backup": lambda: base.backup(self.path("copy")),
            "purge": lambda: base.purge(keep_newest=1),
            "pack": lambda: base.pack(),
        }
        for name, call in calls.items():
            with self.subTest(call=name):
                with self.assertRaises(msgbase.Error) as caught:
                    call()
                self.assertEqual(caught.exception.code, msgbase.MISUSE)
                self.assertIn("closed", caught.exception.sentence)
        self.assertTrue(base.closed)

    def test_the_context_manager_closes(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path) as base:
            self.assertFalse(base.closed)
        self.assertTrue(base.closed)
        self.assertIn("closed", repr(base))


class WrongArguments(ScratchTest):
    def test_wrong_types_and_numbers_raise_misuse(self):
        path = library_base(self.path("b"))
        base = msgbase.Base(path)
        self.addCleanup(base.close)
        cases = {
            "path of a wrong type": lambda: msgbase.Base(123),
            "empty path": lambda: msgbase.Base(""),
            "path with NUL": lambda: msgbase.Base(path + "\0x"),
            "negative time-out": lambda: msgbase.Base(path, timeout=-1),
            "time-out as text": lambda: msgbase.Base(path, timeout="10"),
            "number 0": lambda: base.read(0),
            "number past 32 bits": lambda: base.read(2**32),
            "number as text": lambda: base.read("1"),
            "number as float": lambda: base.read(1.0),
            "number None": lambda: base.read(None),
            "backup to a wrong type": lambda: base.backup(None),
            "progress not callable": lambda: base.check(progress=3),
            "conversion of a non-text": lambda: msgbase.utf8_to_cp437(b"x"),
            "code of a wrong type": lambda: msgbase.strerror("1"),
        }
        for name, call in cases.items():
            with self.subTest(case=name):
                with self.assertRaises(msgbase.Error) as caught:
                    call()
                self.assertEqual(caught.exception.code, msgbase.MISUSE)
                self.assertTrue(caught.exception.sentence)
        self.assertEqual(base.read(1)["number"], 1)  # still usable

    def test_purge_selection_as_mbtool_purge_reads_it(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path, read_only=False) as base:
            cases = [
                ("no older_than and no keep_newest", {"to_key": 1}, msgbase.MISUSE),
                ("key past 16 bits", {"to_key": 65536, "keep_newest": 1}, msgbase.MISUSE),
                ("negative key", {"from_key": -1, "keep_newest": 1}, msgbase.MISUSE),
                ("days past 100000", {"older_than": 100001}, msgbase.MISUSE),
                ("count as text", {"keep_newest": "3"}, msgbase.MISUSE),
                ("subject of a wrong type", {"subject": 7, "keep_newest": 1}, msgbase.MISUSE),
                ("subject not in code page 437", {"subject": "日本", "keep_newest": 1},
                 msgbase.BAD_TEXT),
            ]
            for name, selection, code in cases:
                with self.subTest(case=name):
                    with self.assertRaises(msgbase.Error) as caught:
                        base.purge(**selection)
                    self.assertEqual(caught.exception.code, code)
        self.assertEqual(len(mbtool_json("list", path)["messages"]), 4)


class SharedBetweenThreads(ScratchTest):
    def test_threads_posting_and_reading_take_turns(self):
        path = library_base(self.path("b"))
        threads, posts = 8, 15
        numbers, failures = [], []
        with msgbase.Base(path, read_only=False) as base:

            def work(writer):
                try:
                    for i in range(posts):
                        n = base.post(**{**POST, "subject": f"w{writer} #{i}"},
                                      body=f"writer {writer} post {i}\r\n".encode())
                        numbers.append(n)
                        self.assertEqual(base.read(n)["subject"], f"w{writer} #{i}")
                        self.assertGreaterEqual(sum(1 for _ in base.messages()), 4 + 1)
                        base.status()
                except BaseException as e:
                    failures.append(e)

            workers = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
            for t in workers:
                t.start()
            for t in workers:
                t.join()
        self.assertEqual(failures, [])
        self.assertEqual(sorted(numbers), list(range(5, 5 + threads * posts)))
        self.assertEqual(mbtool_json("check", path), {"damage": [], "leaks": []})

    def test_closing_while_other_threads_read(self):
        path = library_base(self.path("b"))
        base = msgbase.Base(path)
        unexpected = []
        started = threading.Barrier(5)

        def read_until_closed():
            started.wait()
            try:
                while True:
                    for entry in base.messages():
                        base.read(entry["number"])
            except msgbase.Error as e:
                if e.code != msgbase.MISUSE:
                    unexpected.append(e)
            except BaseException as e:
                unexpected.append(e)

        readers = [threading.Thread(target=read_until_closed) for _ in range(4)]
        for t in readers:
            t.start()
        started.wait()
        base.close()
        for t in readers:
            t.join()
        self.assertEqual(unexpected, [])


class IteratorsLeftBehind(ScratchTest):
    def test_abandoned_iterators_are_freed(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path) as base:
            for _ in range(200):
                it = base.messages()
                next(it)
                del it
            kept = [base.messages() for _ in range(10)]
            gc.collect()
            self.assertEqual(next(kept[3])["number"], 1)
            self.assertEqual([e["number"] for e in base.messages()], [1, 2, 3, 4])
        # The base is closed first, the iterators freed after.
        with self.assertRaises(msgbase.Error):
            next(kept[0])
        del kept
        gc.collect()


class ProgressCallable(unittest.TestCase):
    def call(self, progress, phase=2, done=5, total=9):
        report = msgbase._capi.Progress(size=24, phase=phase, done=done, total=total)
        return progress.pointer(msgbase._capi.ctypes.pointer(report), None)

    def test_its_answer_and_its_exceptions(self):
        seen = []
        keep_going = msgbase._upkeep.Progress(lambda *args: seen.append(args))
        self.assertEqual(self.call(keep_going), 0)
        self.assertEqual(seen, [(2, 5, 9)])
        self.assertEqual(self.call(msgbase._upkeep.Progress(lambda *args: True)), 1)

        def broken(*args):
            raise KeyError("from the callback")

        failing = msgbase._upkeep.Progress(broken)
        self.assertEqual(self.call(failing), 1)  # the operation is asked to stop
        with self.assertRaises(KeyError):
            failing.raise_if_raised()
        failing.raise_if_raised()  # raised once only


if __name__ == "__main__":
    unittest.main()
