#!/usr/bin/env python3
"""The notifier's job as a plain Python 3 script, for the benchmark of the
whole job (make bench). Run it, like dunmark, without arguments in the
directory that holds DUNMRK.CFG: it scans USER.DAT, prints and logs every
user whose account expires the configured number of days from today (or
expired that many days ago), posts each a notice into the MAIL base and
finally posts the report DUNMRK.SSS. It follows the same lock protocol:
flock for sharing modes, open-file-description locks on the status region,
and a reservation of data blocks marked in flight (a read lock on its P.SDA
entries through an open of its own) until its message is added. Every file
it opens must be a regular file. Like the notifier, it first looks for a
notice to the same user posted today (the index read back from its end while
the entries are from today) and posts none when there is one.

It does the job a sysop sets up: one distance on the days line (the number
it starts with), a message base that exists, files that can be read and
written. On such a board its console (but the clock of the date line),
DUNMRK.SSS and base files (but the clocks of the messages) are dunmark's byte
for byte: tests/bench_peer_test.cpp checks that under `make test`, run after
run, over the zone table and across years. What dunmark does beyond that (a
list of distances, its messages on failures, --dry-run and the other
options) is not here.

    python3 dunmark.py [--durable]

With --durable every message is put on stable storage before it is
published, at the points the library syncs: fdatasync of P.SDA and P.SHA
after their marks (before they are closed); of P.SDT (the body), P.SHD (the
header) and P.SID (the index entry) once the header and the index entry are
written, before the status write; then of P.SHD after it.
"""

import array
import errno
import fcntl
import os
import stat
import struct
import sys
import time

RECORD = 834
SKIP_MASK = 0x41
TIMEOUT = 10
SHARE_ATTEMPTS = 51
BLOCK = 256
USER_BUFFER = 65536
DURABLE = False

ZONES = {}
for _code, _word in [
        ("AST", 0x40F0), ("EST", 0x412C), ("CST", 0x4168), ("MST", 0x41A4), ("PST", 0x41E0),
        ("YST", 0x421C), ("HST", 0x4258), ("BST", 0x4294), ("ADT", 0xC0F0), ("EDT", 0xC12C),
        ("CDT", 0xC168), ("MDT", 0xC1A4), ("PDT", 0xC1E0), ("YDT", 0xC21C), ("HDT", 0xC258),
        ("BDT", 0xC294), ("MID", 0x2294), ("VAN", 0x21E0), ("EDM", 0x21A4), ("WIN", 0x2168),
        ("BOG", 0x212C), ("CAR", 0x20F0), ("RIO", 0x20B4), ("FER", 0x2078), ("AZO", 0x203C),
        ("LON", 0x1000), ("BER", 0x103C), ("ATH", 0x1078), ("MOS", 0x10B4), ("DUB", 0x10F0),
        ("KAB", 0x110E), ("KAR", 0x112C), ("BOM", 0x114A), ("KAT", 0x1159), ("DHA", 0x1168),
        ("BAN", 0x11A4), ("HON", 0x11E0), ("TOK", 0x121C), ("SYD", 0x1258), ("NOU", 0x1294),
        ("WEL", 0x12D0)]:
    ZONES.setdefault(_code, _word)

# Line number -> (buffer size, name) of the value lines of DUNMRK.CFG.
CONFIG_VALUES = {3: (81, "zone"), 5: (128, "spare"), 7: (128, "data"), 9: (128, "mail"),
                 12: (81, "days"), 14: (81, "sender"), 16: (81, "sender_number"),
                 18: (81, "report_name"), 20: (81, "report_number"), 22: (81, "subject"),
                 24: (81, "notice")}

DAYS_BEFORE = (0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334)

out = sys.stdout.buffer


def say(text):
    out.write(text if isinstance(text, bytes) else text.encode("latin-1"))


def trim_right(value):
    end = len(value)
    while end > 0 and (value[end - 1] < 33 or value[end - 1] >= 0x80):
        end -= 1
    return value[:end]


def to_long(text):
    """C strtol in base 10 on a 32-bit long: blanks, sign, digits."""
    i, n = 0, len(text)
    while i < n and text[i] in b" \t\n\v\f\r":
        i += 1
    sign = 1
    if i < n and text[i] in b"+-":
        sign = -1 if text[i] == 0x2D else 1
        i += 1
    value = 0
    while i < n and 0x30 <= text[i] <= 0x39:
        value = value * 10 + text[i] - 0x30
        i += 1
    value *= sign
    return max(-2**31, min(2**31 - 1, value))


def low16(value):
    return value & 0xFFFF


def signed16(value):
    value &= 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


class NotRegular(OSError):
    def __init__(self):
        super().__init__(errno.EINVAL, "not a regular file")


def checked_open(path, flags, mode=0o666):
    """os.open, never blocking, that refuses what is not a regular file."""
    fd = os.open(path, flags | os.O_NONBLOCK, mode)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise NotRegular()
    return fd


def share_open(path):
    """Opens read-only with deny-write (a shared flock), retrying while denied."""
    for _ in range(SHARE_ATTEMPTS):
        try:
            fd = checked_open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return -1
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            os.close(fd)
        except OSError:
            os.close(fd)
            return -1
    say("\a\r\nDNOPEN: USER FILE ACCESS DENIED\r\n\a\n")
    return -1


def read_config():
    fd = share_open("DUNMRK.CFG")
    if fd < 0:
        say("\nError opening DUNMRK.CFG\r\n")
        sys.exit(1)
    config = {name: b"" for _, name in CONFIG_VALUES.values()}
    with os.fdopen(fd, "rb") as f:
        for number in range(1, 25):
            line = f.readline()
            if not line:
                break
            if number in CONFIG_VALUES:
                size, name = CONFIG_VALUES[number]
                config[name] = trim_right(line[:size - 1])
    config["zone_word"] = ZONES.get(config["zone"].decode("latin-1"), 0x412C)
    return config


def join_path(directory, name):
    if directory and directory[-1:] not in (b"/", b"\\", b":"):
        directory += b"/"
    return directory + name


def parse_hex(field):
    value = 0
    for b in field:
        if b == 0 or b == 0x20:
            break
        value = (value * 16 + (b & 0x0F) + (9 if b & 0x40 else 0)) & 0xFFFFFFFF
    return value


def is_leap(year):
    return (year % 4 == 0 and year % 100 != 0) or year % 400 == 0


def day_of_year(day, month, year):
    return day + DAYS_BEFORE[month - 1] + (1 if month >= 3 and is_leap(year) else 0)


def day_distance(d1, m1, y1, d2, m2, y2):
    if y1 == y2:
        return abs(day_of_year(d1, m1, y1) - day_of_year(d2, m2, y2)) & 0xFFFF
    if y1 < y2:
        early, late = (d1, m1, y1), (d2, m2, y2)
    else:
        early, late = (d2, m2, y2), (d1, m1, y1)
    days = day_of_year(31, 12, early[2]) - day_of_year(*early) + day_of_year(*late)
    for y in range(early[2] + 1, late[2]):
        days += 366 if is_leap(y) else 365
    return days & 0xFFFF


def crc16(text):
    crc = 0
    for b in text:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def name_of(field):
    end = field.find(b"\0")
    return field if end < 0 else field[:end]


# ---------------------------------------------------------------- the base

FLOCK = struct.Struct("hhqqi4x")


def region_lock(fd, kind):
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, FLOCK.pack(kind, os.SEEK_SET, 0, 32, 0))


def lock_status(fd):
    start = int(time.time())
    while True:
        try:
            region_lock(fd, fcntl.F_WRLCK)
            return True
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EACCES) or int(time.time()) - start >= TIMEOUT:
                return False


def unlock_status(fd):
    region_lock(fd, fcntl.F_UNLCK)


def open_shared(path, exclusive):
    fd = checked_open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise
    return fd


def sync(fd):
    if DURABLE:
        os.fdatasync(fd)


def open_table(path):
    """Opens an allocation table deny-all, retrying while another program holds it."""
    start = int(time.time())
    while True:
        try:
            return open_shared(path, True)
        except BlockingIOError:
            if int(time.time()) - start >= TIMEOUT:
                raise


class PostError(Exception):
    pass


def read_status(shd):
    raw = os.pread(shd, 24, 8)
    if len(raw) != 24:
        raise PostError("can't read the base status")
    return list(struct.unpack("<IIIIIHH", raw))


def post(base, body_path, to, to_ext, to_key, sender, sender_ext, from_key, subject, zone):
    try:
        text = checked_open(body_path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as e:
        raise PostError("can't open %s: %s" % (body_path.decode("latin-1"), e.strerror))
    shd = sdt = sid = in_flight = -1
    try:
        text_length = os.fstat(text).st_size
        length = text_length + 2
        shd = open_shared(base + b".SHD", False)
        if os.fstat(shd).st_size >= 8:
            if not lock_status(shd):
                raise PostError("can't lock the status region")
            head = os.pread(shd, 8, 0)
            unlock_status(shd)
            if head[:4] != b"SMB\x1a" or struct.unpack("<H", head[4:6])[0] < 0x110:
                raise PostError("not a message base")
        sdt = open_shared(base + b".SDT", False)
        sid = open_shared(base + b".SID", False)
        if not lock_status(shd):
            raise PostError("can't lock the status region")
        try:
            status = read_status(shd)
        finally:
            unlock_status(shd)
        if status[2] < 32:
            raise PostError("the base status is damaged")

        # Data blocks at the end of P.SDA, then the body into them.
        blocks = (length + BLOCK - 1) // BLOCK
        sda = open_table(base + b".SDA")
        try:
            end = os.lseek(sda, 0, os.SEEK_END)
            if end % 2:
                raise PostError("the data allocation table is damaged")
            os.pwrite(sda, b"\x01\x00" * blocks, end)
            in_flight = checked_open(base + b".SDA", os.O_RDONLY | os.O_CLOEXEC)
            fcntl.fcntl(in_flight, fcntl.F_OFD_SETLK,
                        FLOCK.pack(fcntl.F_RDLCK, os.SEEK_SET, end, 2 * blocks, 0))
            sync(sda)
        finally:
            os.close(sda)
        data_offset = end // 2 * BLOCK
        body = bytearray(blocks * BLOCK)
        done = 0
        while done < text_length:
            chunk = os.pread(text, min(32768, text_length - done), done)
            if not chunk:
                break
            body[2 + done:2 + done + len(chunk)] = chunk
            done += len(chunk)
        for at in range(0, len(body), 2048):
            os.pwrite(sdt, body[at:at + 2048], data_offset + at)

        # The header.
        written = int(time.time()) & 0xFFFFFFFF
        imported = int(time.time()) & 0xFFFFFFFF
        fields = [(0x30, to), (0x34, to_ext), (0x00, sender), (0x04, sender_ext),
                  (0x60, subject)]
        header_length = 70 + 10 + sum(4 + len(value) for _, value in fields)
        tail = struct.pack("<HII", 0, 0, length) + b"".join(
            struct.pack("<HH", kind, len(value)) + value for kind, value in fields)
        subject_crc = crc16(subject.lower())

        # The add, under the status lock.
        if not lock_status(shd):
            raise PostError("can't lock the status region")
        try:
            status = read_status(shd)
            sha = open_table(base + b".SHA")
            try:
                sha_end = os.lseek(sha, 0, os.SEEK_END)
                os.pwrite(sha, b"\x01" * ((header_length + BLOCK - 1) // BLOCK), sha_end)
                sync(sha)
            finally:
                os.close(sha)
            number = status[0] + 1
            header_offset = status[2] + sha_end * BLOCK
            fixed = struct.pack("<4sHHHHIIIHIHIIII16sIH", b"SHD\x1a", 0, 0x110, header_length, 0,
                                0, 0, written, zone, imported, zone, number, 0, 0, 0, bytes(16),
                                data_offset, 1)
            header = fixed + tail
            header += bytes(-len(header) % BLOCK)
            entry = struct.pack("<HHHHIII", to_key, from_key, subject_crc, 0, header_offset,
                                number, imported)
            position = status[1]
            status[0] = number
            status[1] += 1
            os.pwrite(shd, header, header_offset)
            os.pwrite(sid, entry, 20 * position)
            sync(sdt)
            sync(shd)
            sync(sid)
            os.pwrite(shd, struct.pack("<IIIIIHH", *status), 8)
            sync(shd)
        finally:
            unlock_status(shd)
    except OSError as e:
        raise PostError(e.strerror)
    finally:
        for fd in (in_flight, sid, shd, sdt, text):
            if fd >= 0:
                os.close(fd)


INDEX_PIECE = 102  # entries read at a time when looking back


def header_fields(shd, offset):
    """(number, {field type: bytes}) of the message header at `offset` of P.SHD."""
    fixed = os.pread(shd, 70, offset)
    if len(fixed) != 70 or fixed[:4] != b"SHD\x1a":
        return None, {}
    length = struct.unpack_from("<H", fixed, 6)[0]
    number = struct.unpack_from("<I", fixed, 32)[0]
    data_fields = struct.unpack_from("<H", fixed, 68)[0]
    raw = os.pread(shd, max(0, length - 70), offset + 70)
    at, fields = 10 * data_fields, {}
    while at + 4 <= len(raw):
        kind, size = struct.unpack_from("<HH", raw, at)
        fields.setdefault(kind, raw[at + 4:at + 4 + size])
        at += 4 + size
    return number, fields


def sent_today(base, to, to_ext, to_key, sender_ext, from_key, subject, day):
    """The number of a notice posted during `day` ([start, end) in seconds)
    from `from_key` to `to_key` with `subject`, confirmed by its header, or
    None: index entries are read from the last one back, INDEX_PIECE at a
    time, as long as they are from `day` or later."""
    crc = crc16(subject.lower())
    sid = shd = -1
    try:
        sid = checked_open(base + b".SID", os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(sid, fcntl.LOCK_SH | fcntl.LOCK_NB)
        end = os.fstat(sid).st_size // 20
        keys = to_key | from_key << 16
        while end > 0:
            first = max(0, end - INDEX_PIECE)
            piece = os.pread(sid, 20 * (end - first), 20 * first)
            if len(piece) != 20 * (end - first):
                return None
            # The piece as 32-bit words, five an entry: the keys are the
            # first, the time the last.
            words = array.array("I", piece)
            if sys.byteorder == "big":
                words.byteswap()
            times = words[4::5]
            older = [i for i, when in enumerate(times) if when < day[0]]
            stop = older[-1] if older else -1
            candidates = [i for i, k in enumerate(words[0::5]) if k == keys and i > stop]
            for i in reversed(candidates):
                _, _, entry_crc, _, header_offset, number, when = \
                    struct.unpack_from("<HHHHIII", piece, 20 * i)
                if when >= day[1] or entry_crc != crc:
                    continue
                if shd < 0:
                    shd = checked_open(base + b".SHD", os.O_RDONLY | os.O_CLOEXEC)
                    fcntl.flock(shd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                found, fields = header_fields(shd, header_offset)
                if found == number and fields.get(0x60) == subject and fields.get(0x30) == to \
                        and fields.get(0x34) == to_ext and fields.get(0x04) == sender_ext:
                    return number
            if older:
                return None  # older than today: so are the ones before
            end = first
        return None
    except OSError:
        return None
    finally:
        for fd in (shd, sid):
            if fd >= 0:
                os.close(fd)


def deliver(config, mail_path, body_path, to, to_ext, to_key, sender, sender_ext, from_key,
            day=None):
    """Posts the message; looks for today's first when given the day. Returns
    (why it failed or None, the number of today's message or None)."""
    say(b"Opening " + mail_path + b"\r\n")
    if day is not None:
        number = sent_today(mail_path, to, to_ext, to_key, sender_ext, from_key,
                            config["subject"], day)
        if number is not None:
            return None, number
    try:
        post(mail_path, body_path, to, to_ext, to_key, sender, sender_ext, from_key,
             config["subject"], config["zone_word"])
        return None, None
    except PostError as e:
        return str(e), None


# ---------------------------------------------------------------- the run

def main():
    say("\nDunmark v1.00\n")
    config = read_config()
    days = signed16(to_long(config["days"]))
    if not config["data"] or not config["mail"]:
        say("\nFile path(s) not specified DUNMRK.CFG\n")
        return 1
    user_path = join_path(config["data"], b"USER.DAT")
    mail_path = join_path(config["mail"], b"MAIL")

    fd = share_open(user_path)
    if fd < 0:
        say(b"\nError opening " + user_path + b"\n")
        return 1
    users = os.fdopen(fd, "rb", buffering=USER_BUFFER)
    user_length = os.fstat(fd).st_size
    say("\n")

    now = time.localtime(time.time())
    today = (now.tm_mday, now.tm_mon, now.tm_year)
    say("Todays Date: %02u/%02u/%04u %02u:%02u\r\n\r\n"
        % (now.tm_mon, now.tm_mday, now.tm_year, now.tm_hour, now.tm_min))

    try:
        report = open("DUNMRK.SSS", "wb")
    except OSError:
        say("Error opening DUNMRK.SSS for write\r\n")
        return 1

    def log(line):
        report.write(line + b"\r\n")

    log(b"Sent by Dunmark v1.00")
    log(b"")
    whole, rest = divmod(user_length, RECORD)
    note = None
    if user_length == 0:
        note = user_path + b" is empty: there is no user to look at"
    elif rest and not whole:
        note = user_path + b" holds only a partial record (%u bytes), which was not looked at" % rest
    elif rest:
        note = (user_path + b" ends in a partial record (%u bytes after user %u), which was not "
                b"looked at" % (rest, whole))
    if note is not None:
        say(note + b"\r\n\r\n")
        log(note)
        log(b"")
    sender_key = low16(to_long(config["sender_number"]))
    notice_sent = False
    selected = already = 0
    midnight = time.mktime((now.tm_year, now.tm_mon, now.tm_mday, 0, 0, 0, 0, 0, -1))
    day = (int(midnight), int(time.mktime((now.tm_year, now.tm_mon, now.tm_mday + 1, 0, 0, 0,
                                           0, 0, -1))))
    offset = 0
    while offset < user_length:
        users.seek(offset)
        record = users.read(RECORD)
        if len(record) != RECORD:
            break
        record = record.replace(b"\x03", b"\x00")
        flags = parse_hex(record[538:546])
        expiry = parse_hex(record[370:378])
        if flags & SKIP_MASK == 0 and 0 < expiry < 0x80000000:
            local = time.localtime(expiry)
            distance = day_distance(local.tm_mday, local.tm_mon, local.tm_year, *today)
            if days >= 0 and days == distance:
                notice_sent = True
                number = offset // RECORD + 1
                real_name = name_of(record[25:50])
                alias = name_of(record[0:25])
                say("Sending E-Mail to user: %u\r\n" % number)
                log(b"Sent E-Mail to user: %u" % number)
                say(b"Real Name: " + real_name + b"\r\n")
                log(b"Real Name: " + real_name)
                say(b"Alias: " + alias + b"\r\n")
                log(b"Alias: " + alias)
                expires = "Will expire on: %02u/%02u/%04u in %u days" % (
                    local.tm_mon, local.tm_mday, local.tm_year, distance)
                say(expires + "\r\n\r\n")
                log(expires.encode("latin-1"))
                log(b"")
                user = low16(number)
                selected += 1
                failed, sent = deliver(config, mail_path, config["notice"], alias,
                                       str(signed16(user)).encode(), user, config["sender"],
                                       config["sender_number"], sender_key, day)
                if failed:
                    line = b"Notice to user %u not delivered: %s" % (user, failed.encode())
                    say(line + b"\r\n")
                    log(line)
                elif sent is not None:
                    already += 1
                    line = b"Notice to user %u already sent today (message %u)" % (number, sent)
                    say(line + b"\r\n")
                    log(line)
        offset += RECORD
    users.close()
    report.close()

    if notice_sent and already == selected:
        say("Report not posted again: every notice was already sent today\r\n")
    elif notice_sent:
        key = low16(to_long(config["report_number"]))
        failed, _ = deliver(config, mail_path, b"DUNMRK.SSS", config["report_name"],
                            config["report_number"], key, config["report_name"],
                            config["report_number"], key)
        if failed:
            say("Report not delivered: %s\r\n" % failed)
    say("\nDone.\n")
    return 0


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        if arg != "--durable":
            sys.stderr.write("usage: dunmark.py [--durable]\n")
            sys.exit(2)
        DURABLE = True
    sys.exit(main())
