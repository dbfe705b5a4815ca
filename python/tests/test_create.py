"""Base.create against mbtool create: the same files, and the same refusals."""

import os
import unittest

import msgbase
from support import EXTENSIONS, ScratchTest, fixture, library_base, mbtool, mbtool_json


def files_of(base):
    """{extension: bytes} of the base's files that exist."""
    found = {}
    for extension in EXTENSIONS:
        name = f"{base}.{extension}"
        if os.path.exists(name):
            with open(name, "rb") as f:
                found[extension] = f.read()
    return found


class CreateLikeMbtool(ScratchTest):
    def test_the_files_are_those_of_mbtool_create(self):
        for limits in ((0, 0, 0), (7, 4294967295, 65535)):
            with self.subTest(limits=limits):
                mine, theirs = self.path(f"m{limits[0]}"), self.path(f"t{limits[0]}")
                with msgbase.Base.create(mine, limits=limits) as base:
                    self.assertFalse(base.read_only)
                    self.assertEqual(base.post(to="A", to_number=1, from_="B", from_number=2,
                                               subject="first"), 1)
                mbtool("create", theirs, "--limits", ",".join(map(str, limits)))
                mbtool("post", theirs, "--to", "A", "--to-number", 1, "--from", "B",
                       "--from-number", 2, "--subject", "first", stdin=b"")
                self.assertEqual(mbtool_json("list", mine)["status"],
                                 mbtool_json("list", theirs)["status"])
        empty_mine, empty_theirs = self.path("em"), self.path("et")
        msgbase.Base.create(empty_mine).close()
        mbtool("create", empty_theirs)
        self.assertEqual(files_of(empty_mine), files_of(empty_theirs))

    def test_refusals_and_force(self):
        holding = library_base(self.path("holding"))
        foreign = fixture("foreign", self.path("foreign"))
        cases = [
            ("a base with messages", holding, False, msgbase.EXISTS),
            ("a file that is not a base", foreign, False, msgbase.EXISTS),
            ("a file that is not a base, forced", foreign, True, msgbase.NOT_A_BASE),
            ("limits of a wrong shape", self.path("new"), False, msgbase.MISUSE),
        ]
        for name, path, force, code in cases:
            with self.subTest(case=name):
                limits = (1, 2) if code == msgbase.MISUSE else (0, 0, 0)
                before = files_of(path)
                with self.assertRaises(msgbase.Error) as caught:
                    msgbase.Base.create(path, limits=limits, force=force)
                self.assertEqual(caught.exception.code, code, caught.exception.sentence)
                self.assertEqual(files_of(path), before)  # nothing changed or made
        with msgbase.Base.create(holding, force=True) as base:
            self.assertEqual(base.status()["message_count"], 0)
        self.assertEqual(mbtool_json("check", holding), {"damage": [], "leaks": []})


if __name__ == "__main__":
    unittest.main()
