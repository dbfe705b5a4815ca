"""The upkeep calls of a Base: check, repair, backup, purge and pack.

Each is one small function here: its arguments are checked and converted
(the progress callable, purge's selection) before it takes the base's lock
and calls the library's function of the same name (msgbase_check, ...).
A library that lacks the function gives Error(INTERNAL) naming it and the
mbtool command that does the same.
"""

import time

from ._capi import INTERNAL, PROGRESS_FN, SONAME, Error, lib, misuse, text
from ._values import integer, stored


class Progress:
    """A Python callable as the library's progress callback: called as
    function(phase, done, total) (total 0 when not known); a true result
    asks the operation to stop, which then raises Error(STOPPED). An
    exception the callable raises stops the operation too, and is raised
    again once the library has returned (raise_if_raised)."""

    def __init__(self, function):
        self.function = function
        self.raised = None
        self.pointer = PROGRESS_FN(self._called)

    def _called(self, progress, context):
        try:
            p = progress.contents
            return 1 if self.function(p.phase, p.done, p.total) else 0
        except BaseException as e:  # never into the library
            self.raised = e
            return 1

    def raise_if_raised(self):
        if self.raised is not None:
            raised, self.raised = self.raised, None
            raise raised


def progress_of(call, function):
    """A Progress for `function`, None for None; Error(MISUSE) for anything
    that can't be called."""
    if function is None:
        return None
    if not callable(function):
        raise misuse(f"{call}: progress wants a callable, not {type(function).__name__}")
    return Progress(function)


def purge_selection(to_key, from_key, subject, older_than, keep_newest):
    """Purge's selection as mbtool purge reads its options: keys 0 to 65535,
    the subject converted to code page 437 (bytes taken as stored),
    older_than in days (0 to 100000, counted back from now), keep_newest a
    count; at least one of older_than and keep_newest."""
    call = "purge"
    selection = {}
    if to_key is not None:
        selection["to_key"] = integer(call, "to_key", to_key, 0, 0xFFFF, "a key")
    if from_key is not None:
        selection["from_key"] = integer(call, "from_key", from_key, 0, 0xFFFF, "a key")
    if subject is not None:
        selection["subject"] = stored(call, "subject", subject)
    if older_than is not None:
        days = integer(call, "older_than", older_than, 0, 100000, "a number of days")
        selection["imported_before"] = int(time.time()) - days * 86400
    if keep_newest is not None:
        selection["keep_newest"] = integer(call, "keep_newest", keep_newest, 0, 0xFFFFFFFF,
                                           "a count of messages")
    if "imported_before" not in selection and "keep_newest" not in selection:
        raise misuse(f"{call}: give older_than (days) or keep_newest (a count), or both")
    return selection


def _library_call(base, call, name):
    """Holds the base's lock and finds the library's function `name`;
    raises Error(INTERNAL) while the library has none."""
    with base._using(call):
        function = getattr(lib, name, None)
        if function is None:
            raise Error(INTERNAL, f"{call}: {SONAME} {text(lib.msgbase_version())} has no "
                                  f"{name}; mbtool {call} does the same")
        raise Error(INTERNAL, f"{call}: this module does not know the arguments of {name} "
                              f"of {SONAME} {text(lib.msgbase_version())}")


def check(base, progress):
    return _library_call(base, "check", "msgbase_check")


def repair(base, dry_run, idle, progress):
    return _library_call(base, "repair", "msgbase_repair")


def backup(base, dest, force, progress):
    return _library_call(base, "backup", "msgbase_backup")


def purge(base, selection, dry_run, idle, progress):
    return _library_call(base, "purge", "msgbase_purge")


def pack(base, dry_run, idle, progress):
    return _library_call(base, "pack", "msgbase_pack")
