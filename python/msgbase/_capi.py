"""The C interface of libmsgbase.so.1 as ctypes sees it: the codes and the
one exception that carries them, the structures of <msgbase.h> member for
member, and the library (`lib`, loaded at import) with every function the
module calls declared with its argument and result types.
"""

import ctypes

SONAME = "libmsgbase.so.1"

# The one table of codes (msgbase.h).
OK = 0
MISUSE = 1
NO_MEMORY = 2
NO_FILE = 3
IO = 4
BUSY = 5
NOT_A_BASE = 6
UNFINISHED = 7
DAMAGED = 8
NOT_FOUND = 9
END = 10
NOT_WRITABLE = 11
EXISTS = 12
TOO_LONG = 13
BAD_TEXT = 14
BUFFER_TOO_SMALL = 15
STOPPED = 16
INTERNAL = 17
IN_USE = 18
NETWORK_LOCKS = 19
INDEX_SHORT = 20
NO_ROOM = 21
# code -> name, of the codes above.
CODE_NAMES = {value: name for name, value in globals().items()
              if name.isupper() and isinstance(value, int) and name != "SONAME"}


class Error(Exception):
    """A failure: `code` is one of the library's codes (msgbase.NOT_FOUND,
    ...), `name` its name ("NOT_FOUND"), `sentence` what failed, on which
    file and why; str(error) is the sentence. `message` is None, or, when
    Base.read could read a message but not all of its text, the message as
    far as it was read (as `mbtool read --json` still shows it then)."""

    def __init__(self, code, sentence, message=None):
        super().__init__(sentence)
        self.code = code
        self.name = CODE_NAMES.get(code, "UNKNOWN")
        self.sentence = sentence
        self.message = message

    def __repr__(self):
        return f"msgbase.Error({self.name}, {self.sentence!r})"


Error.__module__ = "msgbase"


def misuse(sentence):
    """Error(MISUSE): a call the module refuses before the library sees it."""
    return Error(MISUSE, sentence)


# msgbase_open and msgbase_create flags.
READ_ONLY = 0x1
NO_SYNC = 0x2
FORCE = 0x4


class Text(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_void_p), ("length", ctypes.c_size_t)]


class CreateOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("limit1", ctypes.c_uint32),
        ("limit2", ctypes.c_uint32),
        ("limit3", ctypes.c_uint16),
    ]


class Status(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("last_number", ctypes.c_uint32),
        ("message_count", ctypes.c_uint32),
        ("header_base", ctypes.c_uint32),
        ("limit1", ctypes.c_uint32),
        ("limit2", ctypes.c_uint32),
        ("limit3", ctypes.c_uint16),
        ("reserved", ctypes.c_uint16),
    ]


class Header(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("number", ctypes.c_uint32),
        ("position", ctypes.c_uint32),
        ("header_offset", ctypes.c_uint32),
        ("from_", Text),
        ("from_ext", Text),
        ("to", Text),
        ("to_ext", Text),
        ("subject", Text),
        ("to_key", ctypes.c_uint16),
        ("from_key", ctypes.c_uint16),
        ("subject_crc", ctypes.c_uint16),
        ("attr", ctypes.c_uint16),
        ("written_time", ctypes.c_uint32),
        ("written_zone", ctypes.c_uint16),
        ("imported_time", ctypes.c_uint32),
        ("imported_zone", ctypes.c_uint16),
        ("data_length", ctypes.c_uint32),
    ]


class Field(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_uint16),
        ("data", ctypes.c_void_p),
        ("length", ctypes.c_size_t),
    ]


class Placeholder(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_char_p)]


class PostOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("to", ctypes.c_char_p),
        ("to_number", ctypes.c_uint32),
        ("from_", ctypes.c_char_p),
        ("from_number", ctypes.c_uint32),
        ("subject", ctypes.c_char_p),
        ("text", ctypes.c_void_p),
        ("text_length", ctypes.c_size_t),
        ("text_fd", ctypes.c_int),
        ("placeholders", ctypes.POINTER(Placeholder)),
        ("placeholder_count", ctypes.c_size_t),
        ("extra_fields", ctypes.POINTER(Field)),
        ("extra_field_count", ctypes.c_size_t),
    ]


class Progress(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("phase", ctypes.c_uint32),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
    ]


PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Progress), ctypes.c_void_p)


class OpenOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("timeout", ctypes.c_int32)]


# A msgbase_post_with flag (NO_SYNC above is the other).
SYNC = 0x8

# The kinds of a check's items, and the lists of a report's lines.
DAMAGE, LEAK, IN_FLIGHT = 0, 1, 2
LINES_FINISHED, LINES_CHANGES, LINES_KEPT = 0, 1, 2
LINES_COPIES_REMOVED, LINES_COPIES_KEPT, LINES_COPIES_OTHERS = 3, 4, 5
# The single texts of a report.
TEXT_COPY, TEXT_ORIGIN, TEXT_LEFT, TEXT_REPLACED_COPY = 0, 1, 2, 3


class CheckItem(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_uint32),
        ("code", ctypes.c_uint32),
        ("mendable", ctypes.c_uint32),
        ("position", ctypes.c_int64),
        ("number", ctypes.c_uint32),
        ("other_number", ctypes.c_uint32),
        ("other_position", ctypes.c_int64),
        ("first", ctypes.c_uint64),
        ("last", ctypes.c_uint64),
        ("sentence", ctypes.c_char_p),
    ]


class UpkeepFigures(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("messages", ctypes.c_uint32),
        ("removed", ctypes.c_uint32),
        ("changed", ctypes.c_uint32),
        ("part_way", ctypes.c_uint32),
        ("holds", ctypes.c_uint32),
        ("attempts", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("data_blocks_freed", ctypes.c_uint64),
        ("header_blocks_freed", ctypes.c_uint64),
        ("longest_hold_ms", ctypes.c_double),
        ("bytes", ctypes.c_uint64 * 6),
        ("old_length", ctypes.c_uint64 * 5),
        ("new_length", ctypes.c_uint64 * 5),
        ("given_back", ctypes.c_int64 * 5),
        ("kept_by_rule", ctypes.c_uint32),
        ("reserved2", ctypes.c_uint32),
    ]


class NumberRange(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint32), ("last", ctypes.c_uint32)]


class RestoreFigures(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "size", "base_existed", "copy_history", "copy_messages", "copy_last_number",
        "base_messages", "base_readable", "lost", "lost_first", "lost_last", "lost_since_copy",
        "reserved")] + [("bytes_needed", ctypes.c_uint64), ("bytes_free", ctypes.c_uint64)]


class InfoFigures(ctypes.Structure):
    _fields_ = ([("size", ctypes.c_uint32), ("exists", ctypes.c_uint32 * 6),
                 ("bytes", ctypes.c_uint64 * 6)] +
                [(name, ctypes.c_uint32) for name in (
                    "part_way", "messages", "last_number", "lowest_number", "highest_number",
                    "oldest_imported", "newest_imported", "give_back_known")] +
                [("give_back", ctypes.c_int64 * 5), ("give_back_total", ctypes.c_uint64)])


class Purged(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("number", ctypes.c_uint32),
        ("position", ctypes.c_uint32),
        ("imported_time", ctypes.c_uint32),
        ("from_", Text),
        ("to", Text),
        ("subject", Text),
    ]


def _upkeep_options(*members):
    """An options structure: its size, `members` (uint32 each), the
    progress callback and its context."""
    class Options(ctypes.Structure):
        _fields_ = ([("size", ctypes.c_uint32)] + [(m, ctypes.c_uint32) for m in members] +
                    [("progress", PROGRESS_FN), ("context", ctypes.c_void_p)])
    return Options


CheckOptions = _upkeep_options()
InfoOptions = _upkeep_options()
RepairOptions = _upkeep_options("dry_run", "idle")
BackupOptions = _upkeep_options("force")
PurgeOptions = _upkeep_options("dry_run", "idle")
PackOptions = _upkeep_options("dry_run", "idle")
KeptBackupOptions = _upkeep_options("keep")
RestoreOptions = _upkeep_options("dry_run", "idle", "discard")


class PurgeSelection(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("by_to_key", ctypes.c_uint32),
        ("by_from_key", ctypes.c_uint32),
        ("to_key", ctypes.c_uint16),
        ("from_key", ctypes.c_uint16),
        ("subject", ctypes.c_char_p),
        ("by_age", ctypes.c_uint32),
        ("by_count", ctypes.c_uint32),
        ("imported_before", ctypes.c_int64),
        ("keep_newest", ctypes.c_uint64),
        ("numbers", ctypes.POINTER(NumberRange)),
        ("number_ranges", ctypes.c_uint32),
        ("keep_from_count", ctypes.c_uint32),
        ("keep_from", ctypes.POINTER(ctypes.c_char_p)),
        ("keep_to", ctypes.POINTER(ctypes.c_char_p)),
        ("keep_subject", ctypes.POINTER(ctypes.c_char_p)),
        ("keep_to_count", ctypes.c_uint32),
        ("keep_subject_count", ctypes.c_uint32),
    ]

_p = ctypes.c_void_p
_pp = ctypes.POINTER(ctypes.c_void_p)
_size = ctypes.c_size_t
_psize = ctypes.POINTER(ctypes.c_size_t)
_ptr = ctypes.POINTER

# name: (result type, argument types). Every one of these must be exported.
_REQUIRED = {
    "msgbase_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "msgbase_version": (ctypes.c_char_p, []),
    "msgbase_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint, _pp]),
    "msgbase_create": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(CreateOptions), ctypes.c_uint,
                                      _pp]),
    "msgbase_close": (None, [_p]),
    "msgbase_errmsg": (ctypes.c_char_p, [_p]),
    "msgbase_set_timeout": (ctypes.c_int, [_p, ctypes.c_int]),
    "msgbase_read_status": (ctypes.c_int, [_p, ctypes.POINTER(Status)]),
    "msgbase_cursor_open": (ctypes.c_int, [_p, _pp]),
    "msgbase_cursor_next": (ctypes.c_int, [_p, ctypes.POINTER(Header)]),
    "msgbase_cursor_close": (None, [_p]),
    "msgbase_message_open": (ctypes.c_int, [_p, ctypes.c_uint32, _pp]),
    "msgbase_message_header": (ctypes.c_int, [_p, ctypes.POINTER(Header)]),
    "msgbase_message_field_count": (_size, [_p]),
    "msgbase_message_field": (ctypes.c_int, [_p, _size, ctypes.POINTER(Field)]),
    "msgbase_message_read_text": (ctypes.c_int, [_p, _p, _size, _psize]),
    "msgbase_message_close": (None, [_p]),
    "msgbase_post": (ctypes.c_int,
                     [_p, ctypes.POINTER(PostOptions), ctypes.POINTER(ctypes.c_uint32)]),
    "msgbase_open_with": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(OpenOptions), _pp]),
    "msgbase_post_with": (ctypes.c_int, [_p, ctypes.POINTER(PostOptions), ctypes.c_uint,
                                         ctypes.POINTER(ctypes.c_uint32)]),
    "msgbase_cp437_to_utf8": (ctypes.c_int, [_p, _size, ctypes.c_char_p, _size, _psize]),
    "msgbase_utf8_to_cp437": (ctypes.c_int, [_p, _size, ctypes.c_char_p, _size, _psize]),
    "msgbase_check": (ctypes.c_int, [_p, _ptr(CheckOptions), _pp]),
    "msgbase_info": (ctypes.c_int, [_p, _ptr(InfoOptions), _pp]),
    "msgbase_report_info_figures": (ctypes.c_int, [_p, _ptr(InfoFigures)]),
    "msgbase_repair": (ctypes.c_int, [_p, _ptr(RepairOptions), _pp]),
    "msgbase_backup": (ctypes.c_int, [_p, ctypes.c_char_p, _ptr(BackupOptions), _pp]),
    "msgbase_purge": (ctypes.c_int, [_p, _ptr(PurgeSelection), _ptr(PurgeOptions), _pp]),
    "msgbase_pack": (ctypes.c_int, [_p, _ptr(PackOptions), _pp]),
    "msgbase_backup_kept": (ctypes.c_int, [_p, ctypes.c_char_p, _ptr(KeptBackupOptions), _pp]),
    "msgbase_restore": (ctypes.c_int, [_p, ctypes.c_char_p, _ptr(RestoreOptions), _pp]),
    "msgbase_report_text": (ctypes.c_char_p, [_p, ctypes.c_uint]),
    "msgbase_report_restore_figures": (ctypes.c_int, [_p, _ptr(RestoreFigures)]),
    "msgbase_report_free": (None, [_p]),
    "msgbase_report_figures": (ctypes.c_int, [_p, _ptr(UpkeepFigures)]),
    "msgbase_report_item_count": (_size, [_p]),
    "msgbase_report_item": (ctypes.c_int, [_p, _size, _ptr(CheckItem)]),
    "msgbase_report_line_count": (_size, [_p, ctypes.c_uint]),
    "msgbase_report_line": (ctypes.c_char_p, [_p, ctypes.c_uint, _size]),
    "msgbase_report_removed_count": (_size, [_p]),
    "msgbase_report_removed": (ctypes.c_int, [_p, _size, _ptr(Purged)]),
    "msgbase_report_absent_count": (_size, [_p]),
    "msgbase_report_absent": (ctypes.c_int, [_p, _size, _ptr(NumberRange)]),
}


def load():
    """The library by its SONAME, its functions typed as above.

    Raises ImportError saying what is missing when the library can't be
    loaded or lacks a function the module needs.
    """
    try:
        lib = ctypes.CDLL(SONAME)
    except OSError as e:
        raise ImportError(f"msgbase: can't load {SONAME} (is libmsgbase1 installed?): "
                          f"{e}") from None
    for name, (result, arguments) in _REQUIRED.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise ImportError(f"msgbase: {SONAME} has no function {name}: it is older than "
                              f"this module") from None
        function.restype = result
        function.argtypes = arguments
    return lib


def text(value):
    """A char* result of the library (UTF-8, or None) as str."""
    return value.decode("utf-8", "replace") if value is not None else ""


lib = load()
