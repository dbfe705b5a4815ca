/* The C interface of the message-base library: libmsgbase.so.1.
 *
 * C99 and C++ alike; it uses no C++ type and may be included in one C++
 * file together with the C++ headers ("msgbase/msgbase.h" and the rest).
 * Every name it exports begins with msgbase_ (types and functions) or
 * MSGBASE_ (codes and flags).
 *
 * Handles are opaque: a base (msgbase_base), a cursor over its headers
 * (msgbase_cursor) and one message read from it (msgbase_message). Every
 * call that can fail returns a code of the one table below, MSGBASE_OK (0)
 * on success; the sentence of the last failure is kept in the base
 * (msgbase_errmsg), also for failures of its cursors and messages, and
 * msgbase_strerror gives a sentence for each code. No call prints, exits or
 * lets a C++ exception out.
 *
 * Threads: one base, with the cursors and messages made from it, is used by
 * one thread at a time (the caller serializes); separate bases may be used
 * in parallel, also on the same files, where they follow the locking
 * protocol towards each other as separate programs do.
 *
 * Text is passed as the bytes stored in the base (code page 437), never
 * converted by the calls that read or write a base; msgbase_cp437_to_utf8
 * and msgbase_utf8_to_cp437 convert as mbtool does.
 *
 * Structures passed in or out begin with their size: set `size` to
 * sizeof(the structure) before the call. A later version may add members at
 * the end; a library reads and fills only the bytes the caller's size
 * covers, so a program built against an older header keeps working.
 */
#ifndef MSGBASE_C_INTERFACE_H
#define MSGBASE_C_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MSGBASE_API __attribute__((visibility("default")))
#else
#define MSGBASE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ codes */

/* The one table of codes every call returns. */
enum {
  MSGBASE_OK = 0,
  MSGBASE_MISUSE = 1,        /* a NULL or closed handle, a NULL argument, a size too small */
  MSGBASE_NO_MEMORY = 2,     /* memory ran out */
  MSGBASE_NO_FILE = 3,       /* a file of the base does not exist */
  MSGBASE_IO = 4,            /* a system call on a file failed (the sentence gives why) */
  MSGBASE_BUSY = 5,          /* another program held a file or lock for the whole time-out */
  MSGBASE_NOT_A_BASE = 6,    /* the files are not a message base of this kind */
  MSGBASE_UNFINISHED = 7,    /* the base is part-way through a pack or purge: run mbtool repair */
  MSGBASE_DAMAGED = 8,       /* a status, index entry or header that does not describe the files */
  MSGBASE_NOT_FOUND = 9,     /* no message with that number, no header field at that index */
  MSGBASE_END = 10,          /* a cursor has no more messages */
  MSGBASE_NOT_WRITABLE = 11, /* a change asked of a base opened read-only */
  MSGBASE_EXISTS = 12,       /* create: files that are there and not empty */
  MSGBASE_TOO_LONG = 13,     /* a text or header longer than the format holds */
  MSGBASE_BAD_TEXT = 14,     /* text that is not valid UTF-8 or has no code page 437 form */
  MSGBASE_BUFFER_TOO_SMALL = 15, /* the result does not fit the buffer given */
  MSGBASE_STOPPED = 16,          /* a progress callback asked to stop */
  MSGBASE_INTERNAL = 17          /* a fault of the library itself */
};

/* A sentence for `code` ("no message with that number"); a sentence saying
 * the code is unknown for any other value. Never NULL; static storage. */
MSGBASE_API const char *msgbase_strerror(int code);

/* The library's version, as `mbtool --version` prints its number
 * ("1.2.0"). Static storage. */
MSGBASE_API const char *msgbase_version(void);

/* --------------------------------------------------------------- the base */

typedef struct msgbase_base msgbase_base;

/* msgbase_open and msgbase_create flags. */
#define MSGBASE_READ_ONLY 0x1u /* open for reading only: read permission is enough */
#define MSGBASE_NO_SYNC                                                            \
  0x2u                     /* writes are not synced to stable storage (bulk loads; \
                              a power cut may then lose or damage them) */
#define MSGBASE_FORCE 0x4u /* msgbase_create: empty a base that is there */

/* Opens the existing base at `path` (the path without extension, as mbtool
 * takes it: "/bbs/mail/MAIL" for MAIL.SHD, MAIL.SDT, ...), read-write or,
 * with MSGBASE_READ_ONLY, read-only; never creates a file. Waits up to the
 * time-out (10 seconds) for another program's status lock.
 * Returns MSGBASE_OK with *out the open base. On failure returns another
 * code and *out is a handle whose msgbase_errmsg says why ("can't open
 * /bbs/mail/MAIL.SID: No such file or directory"); only msgbase_errmsg and
 * msgbase_close may be called on it. *out is NULL only when memory ran out
 * (MSGBASE_NO_MEMORY) or `out` itself is NULL (MSGBASE_MISUSE). */
MSGBASE_API int msgbase_open(const char *path, unsigned flags, msgbase_base **out);

/* Closes the base and frees its handle; NULL is ignored. Cursors and
 * messages made from it stay to be closed, and return MSGBASE_MISUSE from
 * then on. */
MSGBASE_API void msgbase_close(msgbase_base *base);

/* The sentence of the last failure on this base, its cursors and messages:
 * what failed, on which file and why. "" when nothing failed yet; a
 * success does not clear it. Valid until the next call on the base or one
 * of its cursors or messages. For a NULL base, a sentence saying so. */
MSGBASE_API const char *msgbase_errmsg(const msgbase_base *base);

/* The time-out of every wait for another program (status lock, allocation
 * tables), in whole seconds, 0 to 32767; 10 when not set. */
MSGBASE_API int msgbase_set_timeout(msgbase_base *base, int seconds);

/* How a base is created. */
typedef struct msgbase_create_options {
  uint32_t size; /* sizeof(msgbase_create_options) */
  uint32_t limit1;
  uint32_t limit2;
  uint16_t limit3;
} msgbase_create_options;

/* Creates an empty base at `path` (the six files' status fresh, P.SHD cut
 * to its status region, P.SDT and P.SID emptied, P.SDA, P.SHA and P.SCH
 * removed) and opens it read-write, as `mbtool create` does. `options` NULL
 * gives limits 0, 0, 0. Without MSGBASE_FORCE in `flags` nothing that is
 * there is emptied: a file of the base that exists and is not empty gives
 * MSGBASE_EXISTS. *out as for msgbase_open. */
MSGBASE_API int msgbase_create(const char *path, const msgbase_create_options *options,
                               unsigned flags, msgbase_base **out);

/* The base status (bytes 8-31 of P.SHD). */
typedef struct msgbase_status {
  uint32_t size; /* sizeof(msgbase_status) */
  uint32_t last_number;
  uint32_t message_count;
  uint32_t header_base;
  uint32_t limit1;
  uint32_t limit2;
  uint16_t limit3;
  uint16_t reserved;
} msgbase_status;

/* Reads the status under a brief status lock (waiting up to the time-out).
 * `out->size` must be set. */
MSGBASE_API int msgbase_read_status(msgbase_base *base, msgbase_status *out);

/* -------------------------------------------------------------- messages */

/* Bytes as stored: `bytes` NULL when the message has no such field, else
 * `length` bytes followed by a NUL (the field may itself hold NULs). */
typedef struct msgbase_text {
  const char *bytes;
  size_t length;
} msgbase_text;

/* A message header, as `mbtool list --json` shows a message (the same
 * members, in its order). The texts point into storage of the cursor or
 * message that filled it. */
typedef struct msgbase_header {
  uint32_t size; /* sizeof(msgbase_header) */
  uint32_t number;
  uint32_t position;      /* its index entry: 20 * position of P.SID */
  uint32_t header_offset; /* in P.SHD */
  msgbase_text from;
  msgbase_text from_ext;
  msgbase_text to;
  msgbase_text to_ext;
  msgbase_text subject;
  uint16_t to_key;
  uint16_t from_key;
  uint16_t subject_crc;
  uint16_t attr;
  uint32_t written_time;
  uint16_t written_zone;
  uint32_t imported_time;
  uint16_t imported_zone;
  uint32_t data_length; /* the sum of the data fields' lengths */
} msgbase_header;

/* A header field: its type and bytes. Read from a message, `data` is
 * followed by a NUL; given to msgbase_post, `length` bytes are taken. */
typedef struct msgbase_field {
  uint16_t type;
  const void *data;
  size_t length;
} msgbase_field;

typedef struct msgbase_cursor msgbase_cursor;

/* A cursor over the headers in index order, from the first entry to the
 * status' message count as it was read now (under a brief status lock). */
MSGBASE_API int msgbase_cursor_open(msgbase_base *base, msgbase_cursor **out);

/* The next message's header into *out (`out->size` set), whose texts stay
 * valid until the next call on the cursor. Returns MSGBASE_OK, or
 * MSGBASE_END once past the last (and from then on). A message that
 * can't be read gives its code (MSGBASE_DAMAGED, MSGBASE_IO, ...) with
 * number, position and header_offset of *out set as far as known, the rest
 * zero, and the sentence in the base; the cursor has then moved past it, so
 * the next call goes on with the message after. A status that counts more
 * messages than P.SID holds gives MSGBASE_DAMAGED once, after the last
 * entry there, before MSGBASE_END, with *out zero but for the position of
 * the first entry missing. */
MSGBASE_API int msgbase_cursor_next(msgbase_cursor *cursor, msgbase_header *out);

/* Frees the cursor; NULL is ignored. */
MSGBASE_API void msgbase_cursor_close(msgbase_cursor *cursor);

typedef struct msgbase_message msgbase_message;

/* Reads message `number`: its header under a read lock of its fixed
 * header (waiting up to the time-out), then its text in pieces through
 * msgbase_message_read_text. MSGBASE_NOT_FOUND when P.SID holds no such
 * number. */
MSGBASE_API int msgbase_message_open(msgbase_base *base, uint32_t number, msgbase_message **out);

/* The message's header, as for msgbase_cursor_next; the texts stay valid
 * until the message is closed. */
MSGBASE_API int msgbase_message_header(msgbase_message *message, msgbase_header *out);

/* The number of header fields, in the order stored (`mbtool read --json`
 * "fields"). 0 for a NULL or closed message. */
MSGBASE_API size_t msgbase_message_field_count(const msgbase_message *message);

/* Header field `index` (0 to count - 1) into *out, valid until the message
 * is closed. MSGBASE_NOT_FOUND past the last. */
MSGBASE_API int msgbase_message_field(msgbase_message *message, size_t index, msgbase_field *out);

/* The next piece of the message's text: every text body field after its
 * 16-bit prefix word, bytes as stored (line ends CR LF or CR included), as
 * `mbtool read --json` gives "body". Copies up to `capacity` bytes into
 * `buffer` and sets *got to their number, 0 once the text is all read.
 * A text field that lies outside P.SDT gives MSGBASE_DAMAGED once, after the
 * text of the fields before it (as `mbtool read` shows it); a failed read of
 * P.SDT gives its code with *got the bytes copied before it. Reads P.SDT
 * without a lock and never waits. */
MSGBASE_API int msgbase_message_read_text(msgbase_message *message, void *buffer, size_t capacity,
                                          size_t *got);

/* Frees the message; NULL is ignored. */
MSGBASE_API void msgbase_message_close(msgbase_message *message);

/* ---------------------------------------------------------------- posting */

/* A placeholder: every {name} in the text becomes value (bytes as stored,
 * NUL-terminated), as mbtool post --raw-set NAME=VALUE does. */
typedef struct msgbase_placeholder {
  const char *name;
  const char *value;
} msgbase_placeholder;

/* A message to post, as `mbtool post` composes it: header fields recipient,
 * recipient extension (the decimal to_number), sender, sender extension
 * (the decimal from_number), subject, then the extra fields in their order;
 * the index keys are the numbers' low 16 bits. Texts are bytes as stored
 * (code page 437), NUL-terminated. */
typedef struct msgbase_post_options {
  uint32_t size; /* sizeof(msgbase_post_options) */
  const char *to;
  uint32_t to_number;
  const char *from;
  uint32_t from_number;
  const char *subject;
  /* The text: `text_length` bytes at `text`; or, with `text` NULL and
   * `text_fd` not negative, the regular file open at `text_fd`, from its
   * start to its length now (with `text` NULL and `text_fd` -1: no text). */
  const void *text;
  size_t text_length;
  int text_fd;
  const msgbase_placeholder *placeholders;
  size_t placeholder_count;
  const msgbase_field *extra_fields;
  size_t extra_field_count;
} msgbase_post_options;

/* Posts one message into a base opened read-write (else
 * MSGBASE_NOT_WRITABLE) and sets *number (may be
 * NULL) to its number. Waits up to the time-out each for the status lock
 * and the allocation tables. A failure leaves no half message: at worst
 * reserved blocks nobody uses (leaks, which `mbtool repair` frees). */
MSGBASE_API int msgbase_post(msgbase_base *base, const msgbase_post_options *options,
                             uint32_t *number);

/* ------------------------------------------------------------------- text */

/* Convert `length` bytes of `in`: code page 437 to UTF-8 (always possible),
 * or UTF-8 to code page 437 (MSGBASE_BAD_TEXT when the text is not valid
 * UTF-8 or holds a character code page 437 lacks). *needed (may be NULL)
 * is set to the result's length without its NUL. When `capacity` exceeds
 * that length the result and a NUL are written to `out`; otherwise nothing
 * is written and MSGBASE_BUFFER_TOO_SMALL returned (`out` may be NULL with
 * `capacity` 0 to measure). */
MSGBASE_API int msgbase_cp437_to_utf8(const void *in, size_t length, char *out, size_t capacity,
                                      size_t *needed);
MSGBASE_API int msgbase_utf8_to_cp437(const void *in, size_t length, char *out, size_t capacity,
                                      size_t *needed);

/* --------------------------------------------------------------- progress */

/* What a long operation reports as it goes, to a callback of the caller. */
typedef struct msgbase_progress {
  uint32_t size;  /* sizeof(msgbase_progress) as the library knows it */
  uint32_t phase; /* which pass of the operation */
  uint64_t done;  /* units of this phase done ... */
  uint64_t total; /* ... of this many (0 when not known) */
} msgbase_progress;

/* Called with the caller's `context`; a non-zero return asks the
 * operation to stop, which it does at the next safe point with
 * MSGBASE_STOPPED, leaving the base sound. */
typedef int (*msgbase_progress_fn)(const msgbase_progress *progress, void *context);

#ifdef __cplusplus
}
#endif

#endif
