"""Arguments checked before they reach the library, and texts converted
between code page 437 and UTF-8 by the library's own conversions (those
mbtool uses). Every refusal is Error(MISUSE) or, for a text code page 437
can't hold, Error(BAD_TEXT), with a sentence naming the call and argument.
"""

import ctypes
import os

from ._capi import BAD_TEXT, BUFFER_TOO_SMALL, OK, Error, lib, misuse, text


def integer(call, name, value, low, high, what="a whole number"):
    """`value` when it is an int (not a bool) from `low` to `high`."""
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise misuse(f"{call}: {name} wants {what} ({low} to {high}), not {value!r}")
    return value


def path(call, value):
    """A path (str, bytes or os.PathLike) as the bytes the library takes."""
    try:
        encoded = os.fsencode(value)
    except TypeError:
        raise misuse(f"{call}: a path is a str, bytes or os.PathLike, not "
                     f"{type(value).__name__}") from None
    if not encoded or b"\0" in encoded:
        raise misuse(f"{call}: not a path: {value!r}")
    return encoded


def cp437_to_utf8(data):
    """Code page 437 bytes as text, converted as mbtool converts them."""
    data = bytes(data)
    if not data:
        return ""
    capacity = 3 * len(data) + 1
    while True:
        out = ctypes.create_string_buffer(capacity)
        needed = ctypes.c_size_t()
        rc = lib.msgbase_cp437_to_utf8(data, len(data), out, capacity, ctypes.byref(needed))
        if rc == BUFFER_TOO_SMALL:
            capacity = needed.value + 1
            continue
        if rc != OK:
            raise Error(rc, text(lib.msgbase_strerror(rc)))
        return out.raw[: needed.value].decode("utf-8", "replace")


def converted(value):
    """A str as code page 437 bytes: (bytes, None), or (None, why not) for
    a character code page 437 lacks and for a str that is no UTF-8 text (a
    lone surrogate, as undecodable bytes of a file name or a command line
    become)."""
    try:
        data = value.encode("utf-8")
    except UnicodeEncodeError:
        return None, "the text is not valid UTF-8"
    if not data:
        return b"", None
    out = ctypes.create_string_buffer(len(data) + 1)
    needed = ctypes.c_size_t()
    rc = lib.msgbase_utf8_to_cp437(data, len(data), out, len(data) + 1, ctypes.byref(needed))
    if rc != OK:
        return None, "the text can't be written in code page 437"
    return out.raw[: needed.value], None


def utf8_to_cp437(value):
    """Text (str) as the code page 437 bytes mbtool stores for it; raises
    Error(BAD_TEXT) when it has none (converted says why)."""
    if not isinstance(value, str):
        raise misuse(f"utf8_to_cp437: wants a str, not {type(value).__name__}")
    data, why = converted(value)
    if why:
        raise Error(BAD_TEXT, f"{value!r}: {why}")
    return data


def stored(call, name, value, convert=True, nul=False):
    """A text argument as the bytes to store: a str converted to code page
    437 (convert) or taken as its UTF-8 bytes, a bytes-like object as
    given. NUL is refused unless `nul` (the library takes the names, the
    subject and the placeholders NUL-terminated)."""
    if isinstance(value, str):
        if convert:
            data, why = converted(value)
            if why:
                raise Error(BAD_TEXT, f"{call}: {name}: {why}")
        else:
            data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise misuse(f"{call}: {name} wants a str or bytes, not {type(value).__name__}")
    if not nul and b"\0" in data:
        raise misuse(f"{call}: {name} holds a NUL character")
    return data
