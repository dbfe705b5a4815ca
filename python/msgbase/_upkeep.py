"""The upkeep calls of a Base: check, repair, backup, restore, purge and pack.

Each is one small function here: its arguments are checked and converted
(the progress callable, purge's selection) before it takes the base's lock
and calls the library's function of the same name (msgbase_check, ...),
whose report becomes the document `mbtool COMMAND --json` prints.
"""

import ctypes
import os
import time

from ._capi import (DAMAGE, DAMAGED, IN_FLIGHT, LEAK, LINES_CHANGES, LINES_COPIES_KEPT,
                    LINES_COPIES_OTHERS, LINES_COPIES_REMOVED, LINES_FINISHED, LINES_KEPT, OK,
                    PROGRESS_FN, TEXT_COPY, TEXT_ORIGIN, TEXT_REPLACED_COPY, BackupOptions,
                    CheckItem, CheckOptions, InfoFigures, InfoOptions, KeptBackupOptions, NumberRange,
                    PackOptions, Purged,
                    PurgeOptions, PurgeSelection, RepairOptions, RestoreFigures,
                    RestoreOptions, UpkeepFigures, lib, misuse, text)
from ._values import cp437_to_utf8, integer, stored

# The files of a base, in the order of the library's per-file figures.
EXTENSIONS = ("SHD", "SDT", "SID", "SDA", "SHA", "SCH")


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


def _texts(value):
    """A text or an iterable of texts as a list."""
    return [value] if isinstance(value, (str, bytes)) else list(value)


def _number_ranges(call, lists):
    """The (first, last) ranges of number lists as mbtool purge --number
    reads them ("7,12,20-25"); Error (MSGBASE_MISUSE) for anything else."""
    ranges = []
    for text in _texts(lists):
        for part in str(text).split(","):
            first, dash, last = part.partition("-")
            try:
                low, high = int(first), int(last if dash else first)
                if not (part.isascii() and first.isdigit() and (not dash or last.isdigit())) or \
                        low < 1 or high > 0xFFFFFFFF or low > high:
                    raise ValueError
            except ValueError:
                raise misuse(f"{call}: number wants numbers and ranges of numbers "
                             f"(7,12,20-25), not '{text}'") from None
            ranges.append((low, high))
    return ranges


def purge_selection(to_key, from_key, subject, older_than, keep_newest,
                    number=None, keep_from=None, keep_to=None, keep_subject=None):
    """Purge's selection as mbtool purge reads its options: keys 0 to 65535,
    the subject converted to code page 437 (bytes taken as stored),
    older_than in days (0 to 100000, counted back from now), keep_newest a
    count, number a list "7,12,20-25" (or several), the keep rules a text or
    several; at least one of older_than, keep_newest and number."""
    call = "purge"
    selection = {}
    if number is not None:
        selection["numbers"] = _number_ranges(call, number)
    for name, value in (("keep_from", keep_from), ("keep_to", keep_to),
                        ("keep_subject", keep_subject)):
        if value is not None:
            selection[name] = [stored(call, name, t) for t in _texts(value)]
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
    if not ({"imported_before", "keep_newest", "numbers"} & selection.keys()):
        raise misuse(f"{call}: give older_than (days), keep_newest (a count) or number")
    return selection


def _options(structure, progress, **members):
    """An options structure of the library: its size, `members`, and the
    progress callback when there is one."""
    options = structure(size=ctypes.sizeof(structure), **members)
    if progress is not None:
        options.progress = progress.pointer
    return options


def _run(base, call, name, progress, accepted, arguments, document):
    """Calls the library's `name` on the base (under its lock) with
    `arguments` (after the handle, before the report) and gives
    document(report, code) when the code is OK or one of `accepted`;
    otherwise raises Error with the library's code and sentence. An
    exception the progress callable raised is raised again instead."""
    function = getattr(lib, name)
    with base._using(call) as handle:
        report = ctypes.c_void_p()
        try:
            rc = function(handle, *arguments, ctypes.byref(report))
            if progress is not None:
                progress.raise_if_raised()
            if rc != OK and rc not in accepted:
                raise base._failure(handle, rc)
            return document(report, rc)
        finally:
            lib.msgbase_report_free(report)


def _items(report, kind):
    """The sentences of the report's items of `kind`."""
    item = CheckItem(size=ctypes.sizeof(CheckItem))
    sentences = []
    for i in range(lib.msgbase_report_item_count(report)):
        lib.msgbase_report_item(report, i, ctypes.byref(item))
        if item.kind == kind:
            sentences.append(text(item.sentence))
    return sentences


def _lines(report, which):
    return [text(lib.msgbase_report_line(report, which, i))
            for i in range(lib.msgbase_report_line_count(report, which))]


def _figures(report):
    figures = UpkeepFigures(size=ctypes.sizeof(UpkeepFigures))
    lib.msgbase_report_figures(report, ctypes.byref(figures))
    return figures


def _printable(value):
    """A stored text as mbtool's listings show it: UTF-8, control
    characters as ^X."""
    return "".join("^" + chr(ord(c) ^ 0x40) if ord(c) < 0x20 or c == "\x7f" else c
                   for c in cp437_to_utf8(value))


def _local_stamp(seconds, with_seconds=False):
    """The local time as mbtool prints a date ("2027-01-04 11:10", with
    seconds "2027-01-04 11:10:07")."""
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S" if with_seconds else "%Y-%m-%d %H:%M",
                             time.localtime(seconds))
    except (OverflowError, OSError, ValueError):
        return "unknown time"


def check(base, progress):
    def document(report, rc):
        doc = {"damage": _items(report, DAMAGE), "leaks": _items(report, LEAK)}
        in_flight = _items(report, IN_FLIGHT)
        if in_flight:
            doc["in_flight"] = in_flight
        return doc
    return _run(base, "check", "msgbase_check", progress, (),
                [ctypes.byref(_options(CheckOptions, progress))], document)


def info(base, progress):
    def document(report, rc):
        f = InfoFigures(size=ctypes.sizeof(InfoFigures))
        lib.msgbase_report_info_figures(report, ctypes.byref(f))
        doc = {"base": base.path, "part_way": bool(f.part_way),
               "bytes": {name: f.bytes[i] if f.exists[i] else None
                         for i, name in enumerate(EXTENSIONS)}}
        if f.part_way:
            return doc
        any_message = f.highest_number != 0

        def known(value):
            return value if any_message else None
        doc.update({
            "messages": f.messages,
            "last_number": f.last_number,
            "lowest_number": known(f.lowest_number),
            "highest_number": known(f.highest_number),
            "oldest_imported_time": known(f.oldest_imported),
            "oldest_imported_date": known(_local_stamp(f.oldest_imported, True)),
            "newest_imported_time": known(f.newest_imported),
            "newest_imported_date": known(_local_stamp(f.newest_imported, True)),
            "pack_gives_back": f.give_back_total if f.give_back_known else None,
            "pack_gives_back_per_file": (dict(zip(EXTENSIONS[:5], f.give_back))
                                         if f.give_back_known else None),
            "damage": _items(report, DAMAGE),
            "leaks": _items(report, LEAK),
            "in_flight": _items(report, IN_FLIGHT),
        })
        return doc
    return _run(base, "info", "msgbase_info", progress, (),
                [ctypes.byref(_options(InfoOptions, progress))], document)


def repair(base, dry_run, idle, progress):
    def document(report, rc):
        return {"dry_run": dry_run,
                "changes": _lines(report, LINES_FINISHED) + _lines(report, LINES_CHANGES),
                "kept": _lines(report, LINES_KEPT),
                "damage": _items(report, DAMAGE)}
    options = _options(RepairOptions, progress, dry_run=dry_run, idle=idle)
    return _run(base, "repair", "msgbase_repair", progress, (DAMAGED,), [ctypes.byref(options)],
                document)


def _copy_document(report):
    """What mbtool backup --json says of a copy."""
    figures = _figures(report)
    return {"messages": figures.messages,
            "bytes": dict(zip(EXTENSIONS, figures.bytes)),
            "longest_hold_ms": figures.longest_hold_ms,
            "holds": figures.holds,
            "attempts": figures.attempts,
            "damage": _items(report, DAMAGE),
            "leaks": _items(report, LEAK)}


def backup(base, dest, force, progress):
    options = _options(BackupOptions, progress, force=force)
    return _run(base, "backup", "msgbase_backup", progress, (DAMAGED,),
                [dest, ctypes.byref(options)], lambda report, rc: _copy_document(report))


def backup_kept(base, directory, keep, progress):
    def document(report, rc):
        doc = _copy_document(report)
        doc.update({"copy": text(lib.msgbase_report_text(report, TEXT_COPY)),
                    "origin": text(lib.msgbase_report_text(report, TEXT_ORIGIN)),
                    "removed": _lines(report, LINES_COPIES_REMOVED),
                    "kept": _lines(report, LINES_COPIES_KEPT),
                    "others": _lines(report, LINES_COPIES_OTHERS)})
        return doc
    options = _options(KeptBackupOptions, progress, keep=keep)
    return _run(base, "backup", "msgbase_backup_kept", progress, (DAMAGED,),
                [directory, ctypes.byref(options)], document)


def restore(base, copy, dry_run, idle, discard, progress):
    def document(report, rc):
        figures = RestoreFigures(size=ctypes.sizeof(RestoreFigures))
        lib.msgbase_report_restore_figures(report, ctypes.byref(figures))
        return {"dry_run": dry_run, "copy": os.fsdecode(copy), "base": base.path,
                "finished": _lines(report, LINES_FINISHED),
                "copy_origin": text(lib.msgbase_report_text(report, TEXT_ORIGIN)),
                "copy_messages": figures.copy_messages,
                "base_existed": bool(figures.base_existed),
                "base_messages": figures.base_messages,
                "base_readable": bool(figures.base_readable),
                "lost": {"messages": figures.lost, "first": figures.lost_first,
                         "last": figures.lost_last, "since_copy": figures.lost_since_copy},
                "history": bool(figures.copy_history),
                "replaced_copy": text(lib.msgbase_report_text(report, TEXT_REPLACED_COPY)),
                "bytes_needed": figures.bytes_needed,
                "bytes_free": figures.bytes_free,
                "leaks": _items(report, LEAK)}
    options = _options(RestoreOptions, progress, dry_run=dry_run, idle=idle, discard=discard)
    return _run(base, "restore", "msgbase_restore", progress, (),
                [copy, ctypes.byref(options)], document)


def purge(base, selection, dry_run, idle, progress):
    def document(report, rc):
        figures = _figures(report)
        purged = Purged(size=ctypes.sizeof(Purged))
        removed = []
        for i in range(lib.msgbase_report_removed_count(report)):
            lib.msgbase_report_removed(report, i, ctypes.byref(purged))
            removed.append({"number": purged.number,
                            "imported_time": purged.imported_time,
                            "date": _local_stamp(purged.imported_time),
                            "from": _printable(_bytes(purged.from_)),
                            "to": _printable(_bytes(purged.to)),
                            "subject": _printable(_bytes(purged.subject))})
        doc = {"dry_run": dry_run, "finished": _lines(report, LINES_FINISHED),
               "removed": removed, "messages_before": figures.messages,
               "messages_after": figures.messages - figures.removed}
        if any(name in selection for name in ("keep_from", "keep_to", "keep_subject")):
            doc["kept_by_rule"] = figures.kept_by_rule
        if "numbers" in selection:
            absent = NumberRange()
            doc["numbers_absent"] = []
            for i in range(lib.msgbase_report_absent_count(report)):
                lib.msgbase_report_absent(report, i, ctypes.byref(absent))
                doc["numbers_absent"].append([absent.first, absent.last])
        if not dry_run:
            doc["data_blocks_freed"] = figures.data_blocks_freed
            doc["header_blocks_freed"] = figures.header_blocks_freed
        return doc
    chosen = PurgeSelection(size=ctypes.sizeof(PurgeSelection))
    if "to_key" in selection:
        chosen.by_to_key, chosen.to_key = 1, selection["to_key"]
    if "from_key" in selection:
        chosen.by_from_key, chosen.from_key = 1, selection["from_key"]
    if "subject" in selection:
        chosen.subject = selection["subject"]
    if "imported_before" in selection:
        chosen.by_age, chosen.imported_before = 1, selection["imported_before"]
    if "keep_newest" in selection:
        chosen.by_count, chosen.keep_newest = 1, selection["keep_newest"]
    if "numbers" in selection:
        ranges = (NumberRange * len(selection["numbers"]))(*selection["numbers"])
        chosen.numbers, chosen.number_ranges = ranges, len(selection["numbers"])
    kept = {}  # the arrays, alive until the call returns
    for name in ("keep_from", "keep_to", "keep_subject"):
        if name in selection:
            kept[name] = (ctypes.c_char_p * len(selection[name]))(*selection[name])
            setattr(chosen, name, kept[name])
            setattr(chosen, name + "_count", len(selection[name]))
    options = _options(PurgeOptions, progress, dry_run=dry_run, idle=idle)
    return _run(base, "purge", "msgbase_purge", progress, (),
                [ctypes.byref(chosen), ctypes.byref(options)], document)


def pack(base, dry_run, idle, progress):
    def document(report, rc):
        figures = _figures(report)
        return {"dry_run": dry_run, "finished": _lines(report, LINES_FINISHED),
                "messages": figures.messages, "changed": bool(figures.changed) and not dry_run,
                "bytes_given_back": dict(zip(EXTENSIONS, figures.given_back))}
    options = _options(PackOptions, progress, dry_run=dry_run, idle=idle)
    return _run(base, "pack", "msgbase_pack", progress, (), [ctypes.byref(options)], document)


def _bytes(stored):
    """A msgbase_text's bytes (b"" when absent)."""
    return ctypes.string_at(stored.bytes, stored.length) if stored.bytes else b""
