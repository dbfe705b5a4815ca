"""check, repair, backup, purge and pack through the module against mbtool's
commands on identical copies of the same bases: the same documents, the
same files afterwards, the same sentences when they fail; the progress
callable and a stop."""

import json
import os
import re
import unittest

import msgbase
from support import (EXTENSIONS, FIXTURES, ScratchTest, copy_base, fixture, library_base,
                     mbtool, mbtool_json)

# Each operation: mbtool's arguments (BASE and DEST stand for the paths),
# whether the module's Base is opened read-write, and the module's call.
OPERATIONS = {
    "check": (["check", "BASE"], False, lambda base, dest: base.check()),
    "repair dry run": (["repair", "--dry-run", "BASE"], False,
                       lambda base, dest: base.repair(dry_run=True)),
    "repair idle": (["repair", "--idle", "BASE"], True, lambda base, dest: base.repair(idle=True)),
    "backup": (["backup", "BASE", "DEST"], False, lambda base, dest: base.backup(dest)),
    "purge keeping the newest": (["purge", "--keep-newest", "2", "BASE"], True,
                                 lambda base, dest: base.purge(keep_newest=2)),
    # A day back: the fixtures' messages are years old, the library's new.
    "purge by subject and age, dry run": (
        ["purge", "--dry-run", "--subject", "Grüße ░▒▓", "--older-than", "1", "BASE"], False,
        lambda base, dest: base.purge(subject="Grüße ░▒▓", older_than=1, dry_run=True)),
    "purge by key": (["purge", "--to-key", "2", "--keep-newest", "0", "BASE"], True,
                     lambda base, dest: base.purge(to_key=2, keep_newest=0)),
    "purge by number alone": (["purge", "--number", "1,3-5", "--number", "100", "BASE"], True,
                              lambda base, dest: base.purge(number=["1,3-5", "100"])),
    "purge by number and age with keep rules, dry run": (
        ["purge", "--dry-run", "--number", "1-1000", "--older-than", "1", "--keep-subject",
         "Grüße ░▒▓", "--keep-from", "Sysop", "--keep-to", "Nobody", "BASE"], False,
        lambda base, dest: base.purge(number="1-1000", older_than=1, keep_subject="Grüße ░▒▓",
                                      keep_from=["Sysop"], keep_to="Nobody", dry_run=True)),
    "pack": (["pack", "BASE"], True, lambda base, dest: base.pack()),
    "pack dry run": (["pack", "--dry-run", "BASE"], False,
                     lambda base, dest: base.pack(dry_run=True)),
}

# What differs from one run to the next: backup's timings, the free space.
UNSTEADY = ("longest_hold_ms", "holds", "attempts", "bytes_free")


def files_of(base):
    """The bytes of every file of a base, by extension."""
    files = {}
    for extension in EXTENSIONS:
        name = f"{base}.{extension}"
        if os.path.exists(name):
            with open(name, "rb") as f:
                files[extension] = f.read()
    return files


def last_sentence(done):
    """mbtool's last line on standard error, without its "mbtool: "."""
    return done.stderr.decode("utf-8").splitlines()[-1].removeprefix("mbtool: ")


class UpkeepMatchesMbtool(ScratchTest):
    def bases(self):
        """(name, a function making that base at a path)."""
        yield "library", library_base
        for kind in FIXTURES:
            yield kind, lambda path, kind=kind: fixture(kind, path)

    def test_each_operation_does_what_mbtools_command_does(self):
        for base_name, make in self.bases():
            for op_name, (args, writable, call) in OPERATIONS.items():
                with self.subTest(base=base_name, operation=op_name):
                    # The same base name in two directories: the sentences
                    # differ only in the directory.
                    work = os.path.join(self.dir, f"{base_name}-{len(os.listdir(self.dir))}")
                    ours_dir, theirs_dir = os.path.join(work, "ours"), os.path.join(work, "theirs")
                    os.makedirs(ours_dir)
                    os.makedirs(theirs_dir)
                    ours, theirs = os.path.join(ours_dir, "MAIL"), os.path.join(theirs_dir, "MAIL")
                    make(ours)
                    copy_base(ours, theirs)
                    done = mbtool(*[theirs if a == "BASE" else theirs + "-COPY" if a == "DEST"
                                    else a for a in args], "--json")
                    try:
                        with msgbase.Base(ours, read_only=not writable) as base:
                            doc = call(base, ours + "-COPY")
                    except msgbase.Error as e:
                        self.assertEqual(done.returncode, 1, done.stdout)
                        self.assertEqual(e.sentence.replace(ours_dir, theirs_dir),
                                         last_sentence(done))
                    else:
                        self.assertIn(done.returncode, (0, 3), done.stderr)
                        expected = json.loads(done.stdout)
                        for key in UNSTEADY:
                            if key in expected:
                                self.assertIn(key, doc)
                                doc.pop(key)
                                expected.pop(key)
                        self.assertEqual(json.loads(json.dumps(doc).replace(ours_dir, theirs_dir)),
                                         expected)
                    self.assertEqual(files_of(ours), files_of(theirs))
                    self.assertEqual(files_of(ours + "-COPY"), files_of(theirs + "-COPY"))

    def test_check_is_mbtools_check_json(self):
        for name, make in self.bases():
            with self.subTest(base=name):
                path = make(self.path(name))
                with msgbase.Base(path) as base:
                    self.assertEqual(base.check(), mbtool_json("check", path))

    def test_info_is_mbtools_info_json(self):
        for name, make in self.bases():
            with self.subTest(base=name):
                path = make(self.path(name))
                with msgbase.Base(path) as base:
                    self.assertEqual(base.info(), mbtool_json("info", path))


# The times in the names of kept and replaced copies, which differ between runs.
STAMP = re.compile(r"-(replaced-)?\d{8}-\d{6}Z")


def unstamped(value):
    """`value` (a document, a name) with its copies' times as X."""
    return json.loads(STAMP.sub(r"-\1X", json.dumps(value)))


class KeptCopiesAndRestoreMatchMbtool(ScratchTest):
    def pair(self, name):
        """Two directories ours/ and theirs/ under `name`, each with the same
        base MAIL (a fixture with holes) and the same copy MAIL-COPY of
        another base (the library's): (ours_dir, theirs_dir)."""
        dirs = [os.path.join(self.dir, name, side) for side in ("ours", "theirs")]
        for d in dirs:
            os.makedirs(d)
        fixture("holes", os.path.join(dirs[0], "MAIL"))
        library_base(os.path.join(dirs[0], "MAIL-COPY"))
        copy_base(os.path.join(dirs[0], "MAIL"), os.path.join(dirs[1], "MAIL"))
        copy_base(os.path.join(dirs[0], "MAIL-COPY"), os.path.join(dirs[1], "MAIL-COPY"))
        return dirs

    def same(self, doc, done, ours_dir, theirs_dir):
        self.assertEqual(done.returncode, 0, done.stderr)
        for key in UNSTEADY:
            doc.pop(key, None)
        expected = json.loads(done.stdout)
        for key in UNSTEADY:
            expected.pop(key, None)
        self.assertEqual(unstamped(json.loads(json.dumps(doc).replace(ours_dir, theirs_dir))),
                         unstamped(expected))

    def listing(self, directory, side):
        """The directory's names, unstamped, and the bytes of each file, the
        path of `side` (a copy's recorded origin) as SIDE."""
        def read(name):
            with open(os.path.join(directory, name), "rb") as f:
                return f.read().replace(os.fsencode(side), b"SIDE")
        return sorted((STAMP.sub("-X", name), read(name)) for name in os.listdir(directory))

    def test_restore_does_what_mbtools_restore_does(self):
        cases = [
            ("restore keeping the replaced files", [], {}),
            ("restore discarding them", ["--discard"], {"discard": True}),
            ("dry run", ["--dry-run"], {"dry_run": True}),
            ("idle", ["--idle", "--discard"], {"idle": True, "discard": True}),
        ]
        for name, args, keywords in cases:
            with self.subTest(case=name):
                ours_dir, theirs_dir = self.pair(name)
                theirs = os.path.join(theirs_dir, "MAIL")
                done = mbtool("restore", *args, theirs + "-COPY", theirs, "--json")
                ours = os.path.join(ours_dir, "MAIL")
                with msgbase.Base(ours, read_only=False) as base:
                    doc = base.restore(ours + "-COPY", **keywords)
                    self.assertEqual(base.check()["damage"], [])  # the handle reads the new files
                self.same(doc, done, ours_dir, theirs_dir)
                self.assertEqual(self.listing(ours_dir, ours_dir),
                                 self.listing(theirs_dir, theirs_dir))

    def test_kept_copies_are_mbtools_kept_copies(self):
        ours_dir, theirs_dir = self.pair("kept")
        for side in (ours_dir, theirs_dir):
            os.makedirs(os.path.join(side, "kept"))
        for run in range(3):
            with self.subTest(run=run):
                theirs = os.path.join(theirs_dir, "MAIL")
                done = mbtool("backup", "--keep", "2", theirs, theirs_dir + "/kept/", "--json")
                with msgbase.Base(os.path.join(ours_dir, "MAIL")) as base:
                    doc = base.backup(ours_dir + "/kept/", keep=2)
                self.same(doc, done, ours_dir, theirs_dir)
        self.assertEqual(sum(name.endswith(".ORG")
                             for name in os.listdir(os.path.join(ours_dir, "kept"))), 2)
        self.assertEqual(self.listing(os.path.join(ours_dir, "kept"), ours_dir),
                         self.listing(os.path.join(theirs_dir, "kept"), theirs_dir))

    def test_refusals_raise_mbtools_sentence(self):
        ours_dir, theirs_dir = self.pair("refusals")
        damaged = fixture("damaged", os.path.join(ours_dir, "DAMAGED"))
        copy_base(damaged, os.path.join(theirs_dir, "DAMAGED"))
        cases = [
            ("restore from a damaged copy", ["restore", "DIR/DAMAGED", "DIR/MAIL"],
             lambda b, d: b.restore(d + "/DAMAGED"), msgbase.DAMAGED),
            ("restore from the base itself", ["restore", "DIR/MAIL", "DIR/MAIL"],
             lambda b, d: b.restore(d + "/MAIL"), msgbase.MISUSE),
            ("restore from no base", ["restore", "DIR/NONE", "DIR/MAIL"],
             lambda b, d: b.restore(d + "/NONE"), None),
            ("kept copy into no directory", ["backup", "DIR/MAIL", "DIR/none/"],
             lambda b, d: b.backup(d + "/none/"), None),
        ]
        for name, args, call, code in cases:
            with self.subTest(case=name):
                before = self.listing(ours_dir, ours_dir)
                done = mbtool(*[a.replace("DIR", theirs_dir) for a in args])
                with msgbase.Base(os.path.join(ours_dir, "MAIL"), read_only=False) as base:
                    with self.assertRaises(msgbase.Error) as caught:
                        call(base, ours_dir)
                self.assertEqual(done.returncode, 1, done.stdout)
                if code is not None:
                    self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.sentence.replace(ours_dir, theirs_dir),
                                 last_sentence(done))
                self.assertEqual(self.listing(ours_dir, ours_dir), before)

    def test_misuse_is_refused_before_the_library(self):
        path = library_base(self.path("b"))
        cases = [
            ("keep 0", lambda b: b.backup(self.dir + "/", keep=0)),
            ("keep not a count", lambda b: b.backup(self.dir + "/", keep="2")),
            ("force with a kept copy", lambda b: b.backup(self.dir + "/", force=True)),
            ("restore from no path", lambda b: b.restore("")),
            ("restore with a progress that can't be called", lambda b: b.restore(path, progress=3)),
        ]
        for name, call in cases:
            with self.subTest(case=name):
                with msgbase.Base(path, read_only=False) as base:
                    with self.assertRaises(msgbase.Error) as caught:
                        call(base)
                self.assertEqual(caught.exception.code, msgbase.MISUSE)

    def test_restore_of_a_base_open_read_only_is_refused(self):
        ours_dir, _ = self.pair("read-only")
        ours = os.path.join(ours_dir, "MAIL")
        before = files_of(ours)
        with msgbase.Base(ours) as base:
            with self.assertRaises(msgbase.Error) as caught:
                base.restore(ours + "-COPY")
            self.assertEqual(caught.exception.code, msgbase.NOT_WRITABLE)
            self.assertEqual(base.restore(ours + "-COPY", dry_run=True)["dry_run"], True)
        self.assertEqual(files_of(ours), before)


class UpkeepFailures(ScratchTest):
    def test_refusals_raise_the_code_and_sentence(self):
        damaged = fixture("damaged", self.path("damaged"))
        library = library_base(self.path("library"))
        cases = [
            ("pack of a damaged base", damaged, False, lambda b: b.pack(), msgbase.DAMAGED,
             f"won't pack {damaged}: it is damaged"),
            ("purge of a damaged base", damaged, False, lambda b: b.purge(keep_newest=1),
             msgbase.DAMAGED, f"won't purge {damaged}: it is damaged"),
            ("pack of a base opened read-only", library, True, lambda b: b.pack(),
             msgbase.NOT_WRITABLE, f"can't pack {library}: the base is open read-only"),
            ("backup onto the base itself", library, True, lambda b: b.backup(library),
             msgbase.MISUSE, f"can't back up {library} onto itself"),
            ("backup onto a base without force", library, True,
             lambda b: b.backup(damaged), msgbase.EXISTS, f"won't back up to {damaged}: "),
            ("purge by keep rules alone", library, False,
             lambda b: b.purge(keep_from="Sysop"), msgbase.MISUSE,
             "purge: give older_than (days), keep_newest (a count) or number"),
        ] + [(f"purge by number {bad!r}", library, False, lambda b, bad=bad: b.purge(number=bad),
              msgbase.MISUSE, "purge: number wants numbers and ranges of numbers")
             for bad in ("", "0", "5-3", "1,,2", "+4", "4294967296", "7-")]
        for name, path, read_only, call, code, sentence in cases:
            with self.subTest(case=name):
                before = files_of(path), files_of(damaged)
                with msgbase.Base(path, read_only=read_only) as base:
                    with self.assertRaises(msgbase.Error) as caught:
                        call(base)
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(caught.exception.sentence.startswith(sentence),
                                caught.exception.sentence)
                self.assertEqual((files_of(path), files_of(damaged)), before)

    def test_a_listing_left_open_keeps_a_rewrite_off(self):
        path = library_base(self.path("b"))
        with msgbase.Base(path, read_only=False) as base:
            listing = base.messages()
            next(listing)
            with self.assertRaises(msgbase.Error) as caught:
                base.pack()
            self.assertEqual(caught.exception.code, msgbase.MISUSE)
            listing.close()
            self.assertFalse(base.pack()["changed"])
            self.assertEqual(base.status()["message_count"], 4)  # the handle works on


class UpkeepProgress(ScratchTest):
    CALLS = {
        "check": lambda b, dest, p: b.check(progress=p),
        "repair": lambda b, dest, p: b.repair(idle=True, progress=p),
        "backup": lambda b, dest, p: b.backup(dest, progress=p),
        "purge": lambda b, dest, p: b.purge(keep_newest=1, progress=p),
        "pack": lambda b, dest, p: b.pack(progress=p),
        "kept backup": lambda b, dest, p: b.backup(os.path.dirname(dest) + "/", keep=1,
                                                   progress=p),
    }

    def test_the_callable_hears_each_phase_and_may_stop(self):
        for name, call in self.CALLS.items():
            with self.subTest(operation=name):
                path = fixture("holes", self.path(name))
                dest = self.path(name + "-copy")
                before = files_of(path)
                heard = []
                with msgbase.Base(path, read_only=False) as base:
                    with self.assertRaises(msgbase.Error) as caught:
                        call(base, dest, lambda phase, done, total: heard.append(phase) or True)
                    self.assertEqual(caught.exception.code, msgbase.STOPPED)
                    self.assertIn("as the progress callback asked", caught.exception.sentence)
                    self.assertEqual(len(heard), 1)
                    self.assertEqual(files_of(path), before)
                    self.assertEqual(files_of(dest), {})
                    self.assertEqual(base.check()["damage"], [])

                    reports = []
                    call(base, dest, lambda phase, done, total: reports.append((done, total)))
                    self.assertGreaterEqual(len(reports), 2)
                    self.assertTrue(all(total == 0 or done <= total for done, total in reports))

    def test_an_exception_of_the_callable_is_raised_again(self):
        path = fixture("holes", self.path("b"))
        before = files_of(path)

        def fails(phase, done, total):
            raise KeyError("from the callable")

        with msgbase.Base(path, read_only=False) as base:
            with self.assertRaises(KeyError):
                base.pack(progress=fails)
        self.assertEqual(files_of(path), before)


if __name__ == "__main__":
    unittest.main()
