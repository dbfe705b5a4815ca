"""Message bases of the BBS, through the C interface of libmsgbase.so.1.

    import msgbase

    with msgbase.Base("/bbs/mail/MAIL") as base:
        for message in base.messages():
            print(message["number"], message["from"], message["subject"])

A Base is one open base (read-only unless asked otherwise). What it gives
back has the keys and values of mbtool's JSON: texts converted from code
page 437 to UTF-8 as mbtool converts them, or, with raw=True, the bytes as
stored. Every failure raises msgbase.Error, carrying the library's code and
its sentence ("message 9: not found in /bbs/mail/MAIL.SID").

One Base may be shared by threads: its calls take turns (one lock per Base,
held for the length of one call into the library). A progress callback of
an upkeep call may not use the Base it reports on.
"""

import contextlib
import ctypes
import os
import stat
import sys
import threading

from . import _capi, _upkeep, _values
# The codes and the conversions are the module's own names too (msgbase.BUSY).
from ._capi import (BAD_TEXT, BUFFER_TOO_SMALL, BUSY, DAMAGED, END, EXISTS, IN_USE,
                    INDEX_SHORT, INTERNAL, IO, MISUSE, NETWORK_LOCKS, NO_FILE, NO_MEMORY,
                    NO_ROOM, NOT_A_BASE, NOT_FOUND, NOT_WRITABLE, OK, STOPPED, TOO_LONG, UNFINISHED,
                    Error)
from ._values import cp437_to_utf8, utf8_to_cp437

_lib = _capi.lib
_misuse = _capi.misuse
_text = _capi.text
_integer = _values.integer
_path = _values.path
_stored = _values.stored

__all__ = ["Base", "Error", "version", "strerror", "cp437_to_utf8", "utf8_to_cp437"] + list(
    _capi.CODE_NAMES.values())

# The time-out of every wait for another program, as mbtool uses it.
DEFAULT_TIMEOUT = 10


def version():
    """The library's version, as `mbtool --version` prints its number."""
    return _text(_lib.msgbase_version())


def strerror(code):
    """The library's sentence for `code`."""
    return _text(_lib.msgbase_strerror(_integer("strerror", "code", code, -(2**31), 2**31 - 1)))


def _shown(text, raw):
    """A msgbase_text as mbtool's JSON shows it (None when absent)."""
    if not text.bytes:
        return None
    data = ctypes.string_at(text.bytes, text.length)
    return data if raw else cp437_to_utf8(data)


def _header_dict(h, raw):
    """The header as an entry of `mbtool list --json`, in its order."""
    return {
        "number": h.number,
        "position": h.position,
        "header_offset": h.header_offset,
        "from": _shown(h.from_, raw),
        "from_ext": _shown(h.from_ext, raw),
        "to": _shown(h.to, raw),
        "to_ext": _shown(h.to_ext, raw),
        "subject": _shown(h.subject, raw),
        "to_key": h.to_key,
        "from_key": h.from_key,
        "subject_crc": h.subject_crc,
        "attr": h.attr,
        "written_time": h.written_time,
        "written_zone": h.written_zone,
        "imported_time": h.imported_time,
        "imported_zone": h.imported_zone,
        "data_length": h.data_length,
    }


def _new_header():
    return _capi.Header(size=ctypes.sizeof(_capi.Header))


# -------------------------------------------------------------------- base


class Base:
    """An open message base: `path` is the base path without extension
    ("/bbs/mail/MAIL" for MAIL.SHD, MAIL.SDT, ...). Read-only unless
    read_only=False; never creates a file. Each call waits up to `timeout`
    seconds (0 to 32767) for another program's locks, the open itself
    too. Raises Error when the base can't be opened."""

    def __init__(self, path, read_only=True, *, timeout=DEFAULT_TIMEOUT):
        self._prepare("Base", path, read_only, timeout)
        self._handle = self._open(_capi.READ_ONLY if self._read_only else 0)

    @classmethod
    def create(cls, path, *, limits=(0, 0, 0), force=False, timeout=DEFAULT_TIMEOUT):
        """Creates an empty base at `path` as `mbtool create` does (`limits`
        the three creation values, two 32-bit numbers and a 16-bit one) and
        gives it open read-write. Without force nothing that is there is
        emptied: a file of the base that exists and is not empty raises
        Error(EXISTS); a P.SHD that is not a message base is never
        overwritten (Error(NOT_A_BASE))."""
        base = cls.__new__(cls)
        base._prepare("create", path, False, timeout)
        try:
            limit1, limit2, limit3 = limits
        except (TypeError, ValueError):
            raise _misuse("create: limits wants three numbers (limit1, limit2, limit3)") from None
        options = _capi.CreateOptions(
            size=ctypes.sizeof(_capi.CreateOptions),
            limit1=_integer("create", "limit1", limit1, 0, 0xFFFFFFFF),
            limit2=_integer("create", "limit2", limit2, 0, 0xFFFFFFFF),
            limit3=_integer("create", "limit3", limit3, 0, 0xFFFF))
        handle = ctypes.c_void_p()
        rc = _lib.msgbase_create(base._path, ctypes.byref(options), _capi.FORCE if force else 0,
                                 ctypes.byref(handle))
        base._handle = base._opened(rc, handle)
        return base

    def _prepare(self, call, path, read_only, timeout):
        """Everything of a Base but its handle."""
        self._handle = None
        self._lock = threading.Lock()
        self._holder = None  # the thread in a call, while it is
        self._orphans = []  # cursors to free once the lock is free
        self._path = _path(call, path)
        self.path = os.fsdecode(self._path)
        self._read_only = bool(read_only)
        self._timeout = _integer(call, "timeout", timeout, 0, 32767, "seconds")

    def _open(self, flags):
        """A new open handle on the base with `flags` and the time-out, which
        holds for the open's own wait too; raises Error with the library's
        sentence when the open fails."""
        handle = ctypes.c_void_p()
        options = _capi.OpenOptions(size=ctypes.sizeof(_capi.OpenOptions), flags=flags,
                                    timeout=self._timeout)
        rc = _lib.msgbase_open_with(self._path, ctypes.byref(options), ctypes.byref(handle))
        return self._opened(rc, handle)

    def _opened(self, rc, handle):
        """The handle an open or create gave with `rc`, its time-out set; or,
        when it failed, raises Error with its sentence (the handle freed)."""
        if rc != OK:
            sentence = _text(_lib.msgbase_errmsg(handle)) if handle else ""
            _lib.msgbase_close(handle)
            raise Error(rc, sentence or _text(_lib.msgbase_strerror(rc)))
        if self._timeout != DEFAULT_TIMEOUT:
            _lib.msgbase_set_timeout(handle, self._timeout)
        return handle

    @property
    def read_only(self):
        return self._read_only

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "read-only" if self._read_only else "read-write"
        return f"<msgbase.Base {self.path!r} {state}>"

    def __del__(self):
        # Nothing else refers to the base: no call can be running on it.
        handle = getattr(self, "_handle", None)
        if handle is not None:
            for cursor in self._orphans:
                _lib.msgbase_cursor_close(cursor)
            _lib.msgbase_close(handle)
            self._handle = None

    def close(self):
        """Closes the base; a closed base refuses every call. Closing twice
        is harmless. Waits for a call of another thread to end."""
        if self._holder == threading.get_ident():
            raise _misuse("close: the base is in use by a call of this thread")
        with self._lock:
            self._free_orphans()
            if self._handle is not None:
                _lib.msgbase_close(self._handle)
                self._handle = None
            self._free_orphans()

    @contextlib.contextmanager
    def _using(self, call):
        """Holds the base's lock for one call and gives its handle. Raises
        Error(MISUSE) on a closed base, and when this thread is already in a
        call on it (a progress callback using its base), instead of
        waiting for itself."""
        me = threading.get_ident()
        if self._holder == me:
            raise _misuse(f"{call}: the base is in use by a call of this thread "
                          f"(a progress callback may not use its base)")
        with self._lock:
            if self._handle is None:
                raise _misuse(f"{call}: the base is closed")
            self._holder = me
            try:
                yield self._handle
            finally:
                self._holder = None
                self._free_orphans()

    def _free_orphans(self):
        """Frees the cursors whose iterators went while the lock was held.
        The caller holds the lock."""
        while self._orphans:
            _lib.msgbase_cursor_close(self._orphans.pop())

    def _failure(self, handle, code):
        """Error(code) with the base's sentence. The caller holds the lock."""
        sentence = _text(_lib.msgbase_errmsg(handle))
        return Error(code, sentence or _text(_lib.msgbase_strerror(code)))

    # --------------------------------------------------------------- reading

    def status(self):
        """The base status, as "status" of `mbtool list --json`."""
        with self._using("status") as handle:
            s = _capi.Status(size=ctypes.sizeof(_capi.Status))
            rc = _lib.msgbase_read_status(handle, ctypes.byref(s))
            if rc != OK:
                raise self._failure(handle, rc)
        return {
            "last_number": s.last_number,
            "message_count": s.message_count,
            "header_base": s.header_base,
            "limit1": s.limit1,
            "limit2": s.limit2,
            "limit3": s.limit3,
            "reserved": s.reserved,
        }

    def messages(self, raw=False):
        """An iterator over the messages in index order, one dict each as
        the entries of "messages" in `mbtool list --json`: a message whose
        index entry or header can't be read is a dict with "position" (and
        "number" and "header_offset" when its entry was read) and "error".
        The messages are those the status counts when this is called.
        raw=True gives the texts as the bytes stored. When the status counts
        more messages than the index holds, the step after the last message
        raises Error(INDEX_SHORT) (as `mbtool list` fails then) and the next
        one ends the iteration."""
        return _Messages(self, bool(raw))

    def read(self, number, raw=False):
        """Message `number`, as its entry of `mbtool read BASE N --json`:
        the keys of messages(), "fields" (each header field in the order
        stored, {"type": N, "data": TEXT}) and "body" (every text field,
        line ends as stored). raw=True gives texts, field data and body as
        the bytes stored. Raises Error(NOT_FOUND) when the base holds no
        such message; a text that can't be read in full raises Error with
        the message as far as it was read in its `message`."""
        number = _integer("read", "number", number, 1, 0xFFFFFFFF, "a message number")
        with self._using("read") as handle:
            message = ctypes.c_void_p()
            rc = _lib.msgbase_message_open(handle, number, ctypes.byref(message))
            if rc != OK:
                raise self._failure(handle, rc)
            try:
                return self._message_dict(handle, message, bool(raw))
            finally:
                _lib.msgbase_message_close(message)

    def _message_dict(self, handle, message, raw):
        header = _new_header()
        rc = _lib.msgbase_message_header(message, ctypes.byref(header))
        if rc != OK:
            raise self._failure(handle, rc)
        entry = _header_dict(header, raw)
        fields = []
        field = _capi.Field()
        for index in range(_lib.msgbase_message_field_count(message)):
            rc = _lib.msgbase_message_field(message, index, ctypes.byref(field))
            if rc != OK:
                raise self._failure(handle, rc)
            data = ctypes.string_at(field.data, field.length) if field.length else b""
            fields.append({"type": field.type, "data": data if raw else cp437_to_utf8(data)})
        entry["fields"] = fields
        pieces = []
        buffer = ctypes.create_string_buffer(65536)
        got = ctypes.c_size_t()
        while True:
            rc = _lib.msgbase_message_read_text(message, buffer, len(buffer), ctypes.byref(got))
            if rc != OK or got.value == 0:
                break
            pieces.append(buffer.raw[: got.value])
        if got.value:
            pieces.append(buffer.raw[: got.value])
        body = b"".join(pieces)
        entry["body"] = body if raw else cp437_to_utf8(body)
        if rc != OK:
            failure = self._failure(handle, rc)
            failure.message = entry
            raise failure
        return entry

    # --------------------------------------------------------------- posting

    def post(self, *, to, to_number, from_, from_number, subject, body=None, set=None,
             raw_set=None, no_sync=False, fields=None):
        """Posts one message as `mbtool post` does and returns its number.

        to, from_, subject: str, converted to code page 437 (a character it
        lacks raises Error(BAD_TEXT)), or bytes taken as stored.
        to_number, from_number: user numbers (0 to 4294967295), stored as
        decimal text in the extension fields, their low 16 bits the keys.
        body: the text, stored unchanged (code page 437, CR LF line ends as
        the BBS expects): a path of a regular file (str or os.PathLike),
        "-" for standard input, bytes, or None for no text.
        set: {NAME: VALUE} (or (NAME, VALUE) pairs): every {NAME} in the
        text becomes VALUE, both converted to code page 437; raw_set the
        same with NAME and VALUE taken as the bytes given (str as UTF-8).
        Those of raw_set are applied after those of set: a later NAME wins.
        no_sync: post without syncing to stable storage (mbtool(1) says what
        a power cut may then cost).
        fields: header fields stored after the subject, in their order:
        (TYPE, DATA) pairs or {"type": TYPE, "data": DATA} as read() gives
        them; DATA bytes as stored (NUL allowed) or str converted.
        """
        call = "post"
        to = _stored(call, "to", to)
        from_ = _stored(call, "from", from_)
        subject = _stored(call, "subject", subject)
        to_number = _integer(call, "to_number", to_number, 0, 0xFFFFFFFF, "a user number")
        from_number = _integer(call, "from_number", from_number, 0, 0xFFFFFFFF, "a user number")
        pairs = _placeholders(call, "set", set, True) + _placeholders(call, "raw_set", raw_set,
                                                                       False)
        placeholders = (_capi.Placeholder * max(1, len(pairs)))()
        for i, (name, value) in enumerate(pairs):
            placeholders[i].name = name
            placeholders[i].value = value
        extra = _extra_fields(call, fields)
        buffers = [ctypes.create_string_buffer(data, len(data)) if data else None
                   for _, data in extra]
        extra_fields = (_capi.Field * max(1, len(extra)))()
        for i, ((kind, data), buffer) in enumerate(zip(extra, buffers)):
            extra_fields[i].type = kind
            extra_fields[i].data = ctypes.cast(buffer, ctypes.c_void_p) if buffer else None
            extra_fields[i].length = len(data)

        options = _capi.PostOptions(size=ctypes.sizeof(_capi.PostOptions))
        options.to, options.to_number = to, to_number
        options.from_, options.from_number = from_, from_number
        options.subject = subject
        options.placeholders = placeholders
        options.placeholder_count = len(pairs)
        options.extra_fields = extra_fields
        options.extra_field_count = len(extra)
        options.text_fd = -1
        with _body(call, body) as text:
            if isinstance(text, int):
                options.text_fd = text
            else:
                keep = ctypes.create_string_buffer(text, len(text))
                options.text = ctypes.cast(keep, ctypes.c_void_p)
                options.text_length = len(text)
            with self._using(call) as handle:
                number = ctypes.c_uint32()
                rc = _lib.msgbase_post_with(handle, ctypes.byref(options),
                                            _capi.NO_SYNC if no_sync else 0, ctypes.byref(number))
                if rc != OK:
                    raise self._failure(handle, rc)
        return number.value

    # ---------------------------------------------------------------- upkeep

    def check(self, progress=None):
        """A read-only check, as `mbtool check --json`: {"damage": [...],
        "leaks": [...]}, one sentence per problem."""
        return _upkeep.check(self, _upkeep.progress_of("check", progress))

    def info(self, progress=None):
        """The facts of the base, read-only, as `mbtool info --json`: the
        files' lengths, the numbers and import times, what pack would give
        back and check's sentences (damage or not; only the lengths when a
        pack or purge was cut short). Failures raise Error."""
        return _upkeep.info(self, _upkeep.progress_of("info", progress))

    def repair(self, *, dry_run=False, idle=False, progress=None):
        """Repairs as `mbtool repair [--dry-run] [--idle] --json`, giving its
        document {"dry_run", "changes", "kept", "damage"}: damage it does
        not mend is listed there, nothing changed. Other failures raise
        Error; unless a dry run the base must be open read-write."""
        return _upkeep.repair(self, bool(dry_run), bool(idle),
                              _upkeep.progress_of("repair", progress))

    def backup(self, dest, keep=None, *, force=False, progress=None):
        """Copies the base to the base path `dest` as `mbtool backup BASE DEST
        [--force] --json`, giving its document (bytes copied per file;
        damage found in the copy listed in "damage"). A refusal (a base at
        dest without force, dest the base itself) or failure raises Error;
        the copy's files written so far are removed then.

        When `dest` ends in "/" or `keep` is given (a count, 1 or more), the
        copy is a kept one in that directory, as `mbtool backup BASE DIR/
        [--keep N] --json`: named by the time, and the oldest copies of the
        same base beyond `keep` removed after a copy that checks clean; the
        document adds "copy", "origin", "removed", "kept" and "others"."""
        call = "backup"
        where = _path(call, dest)
        progress = _upkeep.progress_of(call, progress)
        if keep is None and not where.endswith(b"/"):
            return _upkeep.backup(self, where, bool(force), progress)
        if force:
            raise _misuse(f"{call}: force replaces a base, not a kept copy")
        count = 0 if keep is None else _integer(call, "keep", keep, 1, 0xFFFFFFFF,
                                                 "a count of copies, 1 or more")
        return _upkeep.backup_kept(self, where, count, progress)

    def restore(self, copy, *, dry_run=False, idle=False, discard=False, progress=None):
        """Replaces the base's files by those of the base at `copy`, as
        `mbtool restore COPY BASE [--dry-run] [--idle] [--discard] --json`,
        giving its document (what the restore loses, where the replaced
        files were kept). A damaged copy, another program using the base, a
        disk without room or any failure raises Error; unless a dry run the
        base must be open read-write with no listing of it left open."""
        return _upkeep.restore(self, _path("restore", copy), bool(dry_run), bool(idle),
                               bool(discard), _upkeep.progress_of("restore", progress))

    def purge(self, *, to_key=None, from_key=None, subject=None, older_than=None,
              keep_newest=None, number=None, keep_from=None, keep_to=None,
              keep_subject=None, dry_run=False, idle=False, progress=None):
        """Removes the messages the selection names, as `mbtool purge`
        with the same options (older_than in days; number a list such as
        "7,12,20-25" or several; keep_from, keep_to and keep_subject a text
        or several), giving its --json document. A damaged base, another
        program using it, or any failure raises Error; unless a dry run
        the base must be open read-write with no listing of it left open."""
        selection = _upkeep.purge_selection(to_key, from_key, subject, older_than, keep_newest,
                                            number, keep_from, keep_to, keep_subject)
        return _upkeep.purge(self, selection, bool(dry_run), bool(idle),
                             _upkeep.progress_of("purge", progress))

    def pack(self, *, dry_run=False, idle=False, progress=None):
        """Packs the base as `mbtool pack [--dry-run] [--idle] --json`,
        giving its document (bytes given back per file). Refusals and
        failures as for purge()."""
        return _upkeep.pack(self, bool(dry_run), bool(idle), _upkeep.progress_of("pack", progress))


class _Messages:
    """The iterator of Base.messages(): a cursor of the library, read one
    message per step under the base's lock, freed when the iteration ends
    or the iterator goes."""

    def __init__(self, base, raw):
        self._base = base
        self._raw = raw
        self._cursor = None
        with base._using("messages") as handle:
            cursor = ctypes.c_void_p()
            rc = _lib.msgbase_cursor_open(handle, ctypes.byref(cursor))
            if rc != OK:
                raise base._failure(handle, rc)
            self._cursor = cursor

    def __iter__(self):
        return self

    def __next__(self):
        if self._cursor is None:
            raise StopIteration
        with self._base._using("messages") as handle:
            header = _new_header()
            rc = _lib.msgbase_cursor_next(self._cursor, ctypes.byref(header))
            if rc == OK:
                return _header_dict(header, self._raw)
            if rc == END:
                self._release()
                raise StopIteration
            failure = self._base._failure(handle, rc)
            if rc in _CURSOR_ENDING:
                self._release()
                raise failure
        if rc == INDEX_SHORT:
            # No message: the status counts more than the index holds.
            raise failure
        return _unreadable(header, failure.sentence)

    def _release(self):
        """Frees the cursor. The caller holds the base's lock."""
        _lib.msgbase_cursor_close(self._cursor)
        self._cursor = None

    def close(self):
        """Frees the cursor; iterating then ends. Never waits: while a call
        holds the base, the cursor is left for the base to free when that
        call (or the next one, or closing the base) lets the lock go."""
        cursor, self._cursor = self._cursor, None
        if cursor is None:
            return
        base = self._base
        if base._holder != threading.get_ident() and base._lock.acquire(blocking=False):
            try:
                _lib.msgbase_cursor_close(cursor)
            finally:
                base._lock.release()
        else:
            base._orphans.append(cursor)

    def __del__(self):
        if getattr(self, "_cursor", None) is not None:
            self.close()


# Failures of the cursor itself, after which it gives nothing more.
_CURSOR_ENDING = (MISUSE, NO_MEMORY, INTERNAL)


def _unreadable(header, sentence):
    """The entry `mbtool list --json` gives a message it can't read: the
    position alone when its index entry could not be read (nothing else of
    it is known), else with its number and header offset."""
    if header.number == 0 and header.header_offset == 0:
        return {"position": header.position, "error": sentence}
    return {"number": header.number, "position": header.position,
            "header_offset": header.header_offset, "error": sentence}


def _placeholders(call, name, given, convert):
    """The (NAME, VALUE) byte pairs of a set or raw_set argument."""
    if given is None:
        return []
    if hasattr(given, "items"):
        given = given.items()
    elif isinstance(given, (str, bytes)):
        raise _misuse(f"{call}: {name} wants {{NAME: VALUE}} or (NAME, VALUE) pairs")
    pairs = []
    try:
        for key, value in given:
            pairs.append((_stored(call, f"{name} name", key, convert),
                          _stored(call, f"{name} value", value, convert)))
    except (TypeError, ValueError):
        raise _misuse(f"{call}: {name} wants {{NAME: VALUE}} or (NAME, VALUE) pairs") from None
    return pairs


def _extra_fields(call, given):
    """The (TYPE, DATA bytes) of a post's extra header fields."""
    if given is None:
        return []
    shape = f"{call}: fields wants (TYPE, DATA) pairs or {{\"type\": TYPE, \"data\": DATA}}"
    if isinstance(given, (str, bytes)) or hasattr(given, "items"):
        raise _misuse(shape)
    extra = []
    try:
        for field in given:
            kind, data = (field["type"], field["data"]) if hasattr(field, "keys") else field
            kind = _integer(call, "a field's type", kind, 0, 0xFFFF)
            data = _stored(call, f"field {kind:#x}", data, nul=True)
            extra.append((kind, data))
    except (TypeError, ValueError, KeyError):
        raise _misuse(shape) from None
    return extra


@contextlib.contextmanager
def _body(call, body):
    """The text of a post: bytes, or the descriptor of the regular file
    that holds it (closed afterwards). Raises Error(NO_FILE or IO) with
    mbtool's sentence when the file can't be opened or is not a regular
    file."""
    if body is None:
        yield b""
        return
    if isinstance(body, (bytes, bytearray, memoryview)):
        yield bytes(body)
        return
    if body == "-":
        yield sys.stdin.buffer.read()
        return
    path = _path(call, body)
    shown = os.fsdecode(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise Error(NO_FILE if e.errno == 2 else IO,
                    f"can't open {shown}: {os.strerror(e.errno)}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Error(IO, f"can't open {shown}: not a regular file")
        yield fd
    finally:
        os.close(fd)
