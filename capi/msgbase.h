/* The C interface of the message-base library: libmsgbase.so.1.
 *
 * C99 and C++ alike; it uses no C++ type and may be included in one C++
 * file together with the C++ headers ("msgbase/msgbase.h" and the rest).
 * Every name it exports begins with msgbase_ (types and functions) or
 * MSGBASE_ (codes and flags).
 *
 * Handles are opaque: a base (msgbase_base), a cursor over its headers
 * (msgbase_cursor), one message read from it (msgbase_message) and the
 * report of an upkeep operation (msgbase_report, the caller's). Every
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
  MSGBASE_INTERNAL = 17,         /* a fault of the library itself */
  MSGBASE_IN_USE = 18,           /* purge, pack, restore: another program has the base open (or
                                    that can't be ruled out); the sentence says which */
  MSGBASE_NETWORK_LOCKS = 19,    /* repair, backup, restore: the base's (backup: the
                                    destination's) directory lies on a network file system whose
                                    locks do not stay on this host */
  MSGBASE_INDEX_SHORT = 20,      /* a cursor: the status counts more messages than P.SID holds */
  MSGBASE_NO_ROOM = 21           /* restore: the disk lacks the room for what it writes */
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

/* How msgbase_open_with opens a base. */
typedef struct msgbase_open_options {
  uint32_t size;   /* sizeof(msgbase_open_options) */
  uint32_t flags;  /* as msgbase_open's */
  int32_t timeout; /* seconds, 0 to 32767: the wait of the open itself and of every later call */
} msgbase_open_options;

/* msgbase_open with a time-out that holds already for the open's own wait
 * for the status lock. `options` NULL opens read-write with the time-out
 * 10; a size too small or a time-out out of range gives MSGBASE_MISUSE
 * with *out a handle as after a failed open. Otherwise as msgbase_open. */
MSGBASE_API int msgbase_open_with(const char *path, const msgbase_open_options *options,
                                  msgbase_base **out);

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
 * messages than P.SID holds gives MSGBASE_INDEX_SHORT once, after the last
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

/* A msgbase_post flag: this message is synced whatever the base's setting. */
#define MSGBASE_SYNC 0x8u

/* msgbase_post with a sync setting for this one message: `flags` 0 syncs
 * as the base was opened, MSGBASE_NO_SYNC does not sync this message (a
 * power cut may then lose or damage it, see msgbase_open), MSGBASE_SYNC
 * syncs it also on a base opened with MSGBASE_NO_SYNC; both together, or
 * any other bit, give MSGBASE_MISUSE. Otherwise as msgbase_post. */
MSGBASE_API int msgbase_post_with(msgbase_base *base, const msgbase_post_options *options,
                                  unsigned flags, uint32_t *number);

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

/* What a progress report's phase is: which pass of which operation. */
enum {
  MSGBASE_PHASE_CHECK = 1,         /* messages analysed, of those the status counts */
  MSGBASE_PHASE_PURGE_SELECT = 2,  /* messages read to choose those that go */
  MSGBASE_PHASE_PURGE_JOURNAL = 3, /* index entries written to the journal */
  MSGBASE_PHASE_PACK_PLAN = 4,     /* messages laid out */
  MSGBASE_PHASE_PACK_JOURNAL = 5,  /* bytes written to the journal */
  MSGBASE_PHASE_BACKUP_COPY = 6,   /* bytes copied */
  MSGBASE_PHASE_BACKUP_VERIFY = 7, /* messages of the copy read back */
  MSGBASE_PHASE_RESTORE_JOURNAL = 8 /* bytes of the copy written to the journal */
};

/* ----------------------------------------------------------------- upkeep */

/* Check, repair, backup (plain and kept), restore, purge and pack, as
 * mbtool's commands of the same names do them, with the same locks,
 * refusals and sentences.
 *
 * Each takes an open base (read-write or read-only, as each says) and
 * works on the files at the path it was opened with; the waits last the
 * base's time-out (msgbase_set_timeout). Repair, purge and pack, unless a
 * dry run, rewrite the base and refuse while any other program has a file
 * of it open: the handle's own files would count as such a program, so
 * these calls close them for their run and open them again, as before,
 * when they return (a base with cursors or messages not yet closed gives
 * MSGBASE_MISUSE, nothing done). Should that second open fail, the call
 * returns its code and sentence and the base is left as a failed open
 * leaves it: only msgbase_errmsg and msgbase_close may be called on it.
 *
 * What an operation found or did is given as a report (msgbase_report),
 * made on every return but MSGBASE_MISUSE and MSGBASE_NO_MEMORY, also when
 * the operation failed or refused (its damage, what it finished); `out` may
 * be NULL when only the code matters. A report belongs to the caller, not
 * to the base: it stays valid after the base is closed, until
 * msgbase_report_free. Options may be NULL for the defaults (no dry run,
 * no progress callback); a structure whose size is too small gives
 * MSGBASE_MISUSE. A stop asked by the progress callback returns
 * MSGBASE_STOPPED and leaves the base sound, as each call says. */

typedef struct msgbase_report msgbase_report;

/* The kinds of problems check finds. Damage: something on disk lies or
 * would be overwritten by the next post. Leak: blocks or index entries
 * reserved that no counted message uses, as an interrupted post leaves
 * them; they waste space and nothing else (repair frees them). In flight:
 * blocks a writer has reserved and is writing into. */
enum { MSGBASE_DAMAGE = 0, MSGBASE_LEAK = 1, MSGBASE_IN_FLIGHT = 2 };

/* One problem. `code` is stable across versions (1-99 damage, 101-199
 * leaks, 201- in flight; the values of msgbase/upkeep.h's CheckCode). The
 * positions and numbers are those of the message it concerns and, for a
 * clash, of the other message (-1 and 0 where there is none); `first` and
 * `last` the blocks, entries or byte offset it concerns, as its code says.
 * `sentence` (UTF-8, NUL-terminated) is the line of `mbtool check`. */
typedef struct msgbase_check_item {
  uint32_t size; /* sizeof(msgbase_check_item) */
  uint32_t kind; /* MSGBASE_DAMAGE, MSGBASE_LEAK or MSGBASE_IN_FLIGHT */
  uint32_t code;
  uint32_t mendable; /* non-zero: damage that repair's rebuild of the tables mends */
  int64_t position;
  uint32_t number;
  uint32_t other_number;
  int64_t other_position;
  uint64_t first;
  uint64_t last;
  const char *sentence;
} msgbase_check_item;

/* The files of a base, as indexes of the per-file figures. */
enum {
  MSGBASE_FILE_SHD = 0,
  MSGBASE_FILE_SDT = 1,
  MSGBASE_FILE_SID = 2,
  MSGBASE_FILE_SDA = 3,
  MSGBASE_FILE_SHA = 4,
  MSGBASE_FILE_SCH = 5
};

/* The figures of a report; members an operation does not set are 0. */
typedef struct msgbase_upkeep_figures {
  uint32_t size; /* sizeof(msgbase_upkeep_figures) */
  /* check: index entries checked; backup: messages copied; pack: messages
   * of the base; purge: messages before the purge */
  uint32_t messages;
  uint32_t removed; /* purge: messages that went (dry run: would go) */
  uint32_t changed; /* pack: non-zero when the base was (dry run: would be) rewritten */
  /* repair, purge, pack: non-zero when a failure came part-way through the
   * rewriting (repair: the base is as check reads it, at worst with its
   * leaks; purge, pack: during the switch, which repair completes) */
  uint32_t part_way;
  uint32_t holds;    /* backup: how often the base's locks were taken */
  uint32_t attempts; /* backup: copies tried (at most three) */
  uint32_t reserved;
  uint64_t data_blocks_freed;   /* purge */
  uint64_t header_blocks_freed; /* purge */
  double longest_hold_ms;       /* backup: the longest hold of the base's locks */
  uint64_t bytes[6];            /* backup: bytes copied per file (MSGBASE_FILE_*) */
  uint64_t old_length[5];       /* pack: lengths of SHD SDT SID SDA SHA before ... */
  uint64_t new_length[5];       /* ... and after (dry run: as they would be) */
  int64_t given_back[5];        /* pack: old_length - new_length, per file */
  uint32_t kept_by_rule; /* purge: messages a keep rule kept that would else have gone */
  uint32_t reserved2;
} msgbase_upkeep_figures;

/* The lists of sentences of a report (UTF-8, NUL-terminated). */
enum {
  MSGBASE_LINES_FINISHED = 0, /* repair, purge, pack, restore: a switch cut short, finished first */
  MSGBASE_LINES_CHANGES = 1,  /* repair: made (dry run: that would be made) */
  MSGBASE_LINES_KEPT = 2,     /* repair: excess counts left as they are, and why */
  MSGBASE_LINES_COPIES_REMOVED = 3, /* kept backup: older copies of the base removed */
  MSGBASE_LINES_COPIES_KEPT = 4,    /* kept backup: copies of the base left, oldest first */
  /* kept backup: copies named like the base's that another base made, left
   * alone ("D/NAME-... (a copy of /other/NAME)") */
  MSGBASE_LINES_COPIES_OTHERS = 5
};

/* The single texts of a report (UTF-8, NUL-terminated). */
enum {
  MSGBASE_TEXT_COPY = 0,          /* kept backup: the new copy's base path */
  MSGBASE_TEXT_ORIGIN = 1,        /* kept backup: the base's absolute path, as the copy records it;
                                     restore: what the copy records of its base */
  MSGBASE_TEXT_LEFT = 2,          /* kept backup: files of an old copy not removed, and why */
  MSGBASE_TEXT_REPLACED_COPY = 3  /* restore: where the replaced files were kept (a base path) */
};

/* A range of message numbers, `first` to `last` inclusive. */
typedef struct msgbase_number_range {
  uint32_t first;
  uint32_t last;
} msgbase_number_range;

/* A message purge removed (dry run: would remove); texts as stored. */
typedef struct msgbase_purged {
  uint32_t size; /* sizeof(msgbase_purged) */
  uint32_t number;
  uint32_t position; /* its index position before the purge */
  uint32_t imported_time;
  msgbase_text from;
  msgbase_text to;
  msgbase_text subject;
} msgbase_purged;

/* Frees the report; NULL is ignored. */
MSGBASE_API void msgbase_report_free(msgbase_report *report);

/* The report's figures into *out (`out->size` set). */
MSGBASE_API int msgbase_report_figures(const msgbase_report *report, msgbase_upkeep_figures *out);

/* The report's problems, in the order check lists them (damage, leaks, in
 * flight): check's items, repair's damage it does not mend, the damage
 * purge and pack refuse, the check of backup's copy. Item `index` (0 to
 * count - 1) into *out (`out->size` set), its sentence valid until the
 * report is freed; MSGBASE_NOT_FOUND past the last. The count is 0 for a
 * NULL report. */
MSGBASE_API size_t msgbase_report_item_count(const msgbase_report *report);
MSGBASE_API int msgbase_report_item(const msgbase_report *report, size_t index,
                                    msgbase_check_item *out);

/* The lines of list `which` (MSGBASE_LINES_*): their count (0 for a NULL
 * report or an unknown list), and line `index`, valid until the report is
 * freed (NULL past the last). */
MSGBASE_API size_t msgbase_report_line_count(const msgbase_report *report, unsigned which);
MSGBASE_API const char *msgbase_report_line(const msgbase_report *report, unsigned which,
                                            size_t index);

/* The report's text `which` (MSGBASE_TEXT_*), "" when the operation set
 * none, valid until the report is freed; NULL for a NULL report or an
 * unknown text. */
MSGBASE_API const char *msgbase_report_text(const msgbase_report *report, unsigned which);

/* What a restore found, against the base it replaces. */
typedef struct msgbase_restore_figures {
  uint32_t size;          /* sizeof(msgbase_restore_figures) */
  uint32_t base_existed;  /* non-zero: the base was there to be replaced */
  uint32_t copy_history;  /* non-zero: the copy has P.SCH (else the base's goes) */
  uint32_t copy_messages; /* the messages the copy counts */
  uint32_t copy_last_number;
  uint32_t base_messages; /* the index entries of the replaced base that were read */
  uint32_t base_readable; /* zero: the base's index could not be read whole */
  /* The base's messages whose numbers the copy does not hold: how many, the
   * lowest and highest number, and how many of them were numbered after the
   * copy's last number (posted since the copy was taken). */
  uint32_t lost;
  uint32_t lost_first;
  uint32_t lost_last;
  uint32_t lost_since_copy;
  uint32_t reserved;
  uint64_t bytes_needed; /* the bytes the restore writes beside the base ... */
  uint64_t bytes_free;   /* ... and the free space of the base's directory */
} msgbase_restore_figures;

/* A restore's figures into *out (`out->size` set); a report of another
 * operation gives them all 0. */
MSGBASE_API int msgbase_report_restore_figures(const msgbase_report *report,
                                               msgbase_restore_figures *out);

/* Purge's messages that went, in index order: their count, and message
 * `index` into *out (`out->size` set), its texts valid until the report is
 * freed; MSGBASE_NOT_FOUND past the last. */
MSGBASE_API size_t msgbase_report_removed_count(const msgbase_report *report);
MSGBASE_API int msgbase_report_removed(const msgbase_report *report, size_t index,
                                       msgbase_purged *out);

/* Purge's numbers asked for that no message of the base has, as ascending
 * ranges: their count (0 for a NULL report), and range `index` into *out;
 * MSGBASE_NOT_FOUND past the last, MSGBASE_MISUSE for a NULL report or out. */
MSGBASE_API size_t msgbase_report_absent_count(const msgbase_report *report);
MSGBASE_API int msgbase_report_absent(const msgbase_report *report, size_t index,
                                      msgbase_number_range *out);

typedef struct msgbase_check_options {
  uint32_t size;                /* sizeof(msgbase_check_options) */
  msgbase_progress_fn progress; /* may be NULL */
  void *context;                /* given to `progress` */
} msgbase_check_options;

/* A read-only check of the base (open read-write or read-only): as `mbtool
 * check`, every problem one item. Opens the files again for reading only
 * and writes nothing. Holds a read lock of the status region with P.SDA
 * and P.SHA open shared only while it reads the status, the tables and the
 * lengths (waiting up to the time-out for each; taken again, three times at
 * most, when the base was rewritten meanwhile); analyses the messages
 * holding nothing. MSGBASE_OK whether or not problems were found (see the items;
 * `mbtool check` exits 3 where a damage item is there), MSGBASE_STOPPED,
 * or the code of what kept it from reading the base. */
MSGBASE_API int msgbase_check(msgbase_base *base, const msgbase_check_options *options,
                              msgbase_report **out);

/* The facts of a base, as `mbtool info` shows them. */
typedef struct msgbase_info_figures {
  uint32_t size;      /* sizeof(msgbase_info_figures) */
  uint32_t exists[6]; /* non-zero: the file is there (MSGBASE_FILE_*) */
  uint64_t bytes[6];  /* its length in bytes */
  /* non-zero: a pack or purge was cut short during its switch (repair
   * completes it); nothing but the files' lengths was read */
  uint32_t part_way;
  uint32_t messages;    /* the status's message count */
  uint32_t last_number; /* the status's last number */
  /* Of the messages whose index entry and header could be read: the lowest
   * and highest number, the earliest and latest import time (seconds since
   * 1970, UTC); all 0 when there are none. */
  uint32_t lowest_number;
  uint32_t highest_number;
  uint32_t oldest_imported;
  uint32_t newest_imported;
  /* non-zero: check found no damage, so what pack would give back is known:
   * per file (SHD SDT SID SDA SHA; negative where a file would grow) and in
   * all (the files that shrink) */
  uint32_t give_back_known;
  int64_t give_back[5];
  uint64_t give_back_total;
} msgbase_info_figures;

/* An info's figures into *out (`out->size` set); a report of another
 * operation gives them all 0. */
MSGBASE_API int msgbase_report_info_figures(const msgbase_report *report,
                                            msgbase_info_figures *out);

typedef struct msgbase_info_options {
  uint32_t size;                /* sizeof(msgbase_info_options) */
  msgbase_progress_fn progress; /* may be NULL */
  void *context;                /* given to `progress` */
} msgbase_info_options;

/* The facts of the base (open read-write or read-only), read-only as a
 * pack's dry run: the files opened again for reading only, the status read
 * lock and P.SDA and P.SHA deny-write held (waiting up to the time-out)
 * while it checks the base, reads every index entry and header and lays
 * out a pack; writes nothing. The figures and what check finds (the
 * items). MSGBASE_OK whether or not damage was found, MSGBASE_STOPPED, or
 * the code of what kept it from reading the base. */
MSGBASE_API int msgbase_info(msgbase_base *base, const msgbase_info_options *options,
                             msgbase_report **out);

typedef struct msgbase_repair_options {
  uint32_t size;    /* sizeof(msgbase_repair_options) */
  uint32_t dry_run; /* non-zero: only say what would change; reads only */
  /* non-zero: the sysop's word that no other program writes the base, so
   * data blocks no message uses and no writer marks in flight are freed */
  uint32_t idle;
  msgbase_progress_fn progress;
  void *context;
} msgbase_repair_options;

/* Mends what an interrupted post, pack or purge leaves behind (leaked
 * blocks, counts that differ from the headers, unfinished index entries, a
 * status that lags behind the index) and nothing more, as `mbtool repair`;
 * first finishes a pack or purge cut short (MSGBASE_LINES_FINISHED). The
 * base must be open read-write unless a dry run (else
 * MSGBASE_NOT_WRITABLE). Holds the status lock and P.SDA and P.SHA
 * deny-all for the whole repair (a dry run only while it reads), waiting
 * up to the time-out for each. Other damage is listed (the items) and
 * nothing changed: MSGBASE_DAMAGED. A failure part-way leaves the base as
 * check reads it, at worst with the leaks it had; a stop is honoured only
 * before the first change (MSGBASE_STOPPED, nothing changed). A base on a
 * network file system whose locks do not stay on this host gives
 * MSGBASE_NETWORK_LOCKS, nothing written. */
MSGBASE_API int msgbase_repair(msgbase_base *base, const msgbase_repair_options *options,
                               msgbase_report **out);

typedef struct msgbase_backup_options {
  uint32_t size;  /* sizeof(msgbase_backup_options) */
  uint32_t force; /* non-zero: replace a base at the destination */
  msgbase_progress_fn progress;
  void *context;
} msgbase_backup_options;

/* A consistent copy of the base (open read-write or read-only; other
 * programs may go on using it) as the base at `dest` (a path without
 * extension), as `mbtool backup`. Holds the status lock (shared) and P.SDA
 * and P.SHA deny-all only while it reads the tables, before and after
 * copying the files (three attempts in all when blocks were released
 * meanwhile), waiting up to the time-out for each. The copy is synced and
 * checked (the items): MSGBASE_DAMAGED when that finds damage, the copy
 * left. Refuses a destination that is the base itself (MSGBASE_MISUSE),
 * one on a network file system whose locks do not stay on this host
 * (MSGBASE_NETWORK_LOCKS) and, without `force`, one where a file of a base
 * exists (MSGBASE_EXISTS). On any other failure or a stop the files of the
 * copy written so far are removed; the base is never written. */
MSGBASE_API int msgbase_backup(msgbase_base *base, const char *dest,
                               const msgbase_backup_options *options, msgbase_report **out);

typedef struct msgbase_kept_backup_options {
  uint32_t size; /* sizeof(msgbase_kept_backup_options) */
  /* after a copy that checks clean, keep this many copies of the base (the
   * new one included); 0 keeps every copy */
  uint32_t keep;
  msgbase_progress_fn progress;
  void *context;
} msgbase_kept_backup_options;

/* A kept copy of the base in `directory` (which must exist), as `mbtool
 * backup BASE DIR/`: the copy is taken as msgbase_backup takes it, as the
 * base DIR/NAME-YYYYMMDD-HHMMSSZ (NAME the base's file name, the time in
 * UTC; a second copy within the same second waits for the next), with the
 * base's absolute path recorded beside it (DIR/NAME-...Z.ORG). Only after a
 * copy that checked clean, and with `keep`, removes the oldest copies of
 * the same base beyond `keep`, ordered by name; a name that does not match
 * the pattern exactly is never touched, and copies of another base of the
 * same name are left alone (MSGBASE_LINES_COPIES_OTHERS). The report has
 * backup's figures and items, MSGBASE_TEXT_COPY, MSGBASE_TEXT_ORIGIN and the
 * lists MSGBASE_LINES_COPIES_*. A copy that checks unclean gives
 * MSGBASE_DAMAGED and removes none; refusals and failures as for
 * msgbase_backup (the copy removed); a failure to remove an old copy gives
 * its code, the new copy kept (MSGBASE_TEXT_LEFT says what stayed). */
MSGBASE_API int msgbase_backup_kept(msgbase_base *base, const char *directory,
                                    const msgbase_kept_backup_options *options,
                                    msgbase_report **out);

typedef struct msgbase_restore_options {
  uint32_t size;    /* sizeof(msgbase_restore_options) */
  uint32_t dry_run; /* non-zero: check the copy and say what the restore would do; writes nothing */
  uint32_t idle;    /* non-zero: overrule doubts about other programs (none was seen) */
  uint32_t discard; /* non-zero: don't keep the replaced files */
  msgbase_progress_fn progress;
  void *context;
} msgbase_restore_options;

/* Replaces the base's files by those of the base at `copy` (a path without
 * extension), as `mbtool restore COPY BASE`. The base must be open
 * read-write unless a dry run (else MSGBASE_NOT_WRITABLE); as purge and
 * pack, the call closes the handle's files for its run and opens them
 * again, then on the restored base. Checks the copy first and refuses one
 * with damage (MSGBASE_DAMAGED, the items); refuses a copy that is the base
 * itself (MSGBASE_MISUSE), a base another program has open (MSGBASE_IN_USE;
 * `idle` overrules mere doubts), a base on a network file system whose
 * locks do not stay on this host (MSGBASE_NETWORK_LOCKS) and a disk without
 * the room for what it writes (MSGBASE_NO_ROOM; the restore figures say
 * how much). Unless `discard`, keeps the replaced files as the base
 * P-replaced-YYYYMMDD-HHMMSSZ (MSGBASE_TEXT_REPLACED_COPY). The copy's
 * files, P.SCH included (removed when the copy has none), are switched in
 * through the journal of pack: a cut leaves the old base or the restored
 * one, or a marked base that repair completes (figures' part_way). The
 * restore figures say what the restore loses. A dry run holds no lock and
 * writes nothing. A base that does not exist can't be opened and so is
 * restored with `mbtool restore`. */
MSGBASE_API int msgbase_restore(msgbase_base *base, const char *copy,
                                const msgbase_restore_options *options, msgbase_report **out);

/* Which messages purge removes, as mbtool purge's options choose them:
 * first narrowed by number ranges, key and subject (every criterion set
 * must hold); of those the ones imported before `imported_before` go
 * (by_age), and the `keep_newest` newest (by imported time, then number)
 * stay (by_count); a message a keep rule matches (its from, to or subject,
 * exact, bytes as stored) stays whatever the others say. At least one of
 * by_age, by_count and a number range must be given (else MSGBASE_MISUSE).
 * The fields from `numbers` on were added in 1.2.0: a caller whose size
 * ends before them selects by none of them. */
typedef struct msgbase_purge_selection {
  uint32_t size;        /* sizeof(msgbase_purge_selection) */
  uint32_t by_to_key;   /* non-zero: only messages whose to_key is `to_key` */
  uint32_t by_from_key; /* non-zero: only messages whose from_key is `from_key` */
  uint16_t to_key;
  uint16_t from_key;
  const char *subject; /* NULL: any; else only this subject (bytes as stored, NUL-terminated) */
  uint32_t by_age;
  uint32_t by_count;
  int64_t imported_before; /* seconds since 1970 (UTC) */
  uint64_t keep_newest;
  /* only messages whose number lies in one of these ranges (any order,
   * overlaps allowed); NULL or 0 ranges: any number */
  const msgbase_number_range *numbers;
  uint32_t number_ranges;
  uint32_t keep_from_count;
  const char *const *keep_from; /* keep_from_count NUL-terminated names */
  const char *const *keep_to;   /* keep_to_count names */
  const char *const *keep_subject; /* keep_subject_count subjects */
  uint32_t keep_to_count;
  uint32_t keep_subject_count;
} msgbase_purge_selection;

typedef struct msgbase_purge_options {
  uint32_t size;    /* sizeof(msgbase_purge_options) */
  uint32_t dry_run; /* non-zero: only say what would go; reads only */
  uint32_t idle;    /* non-zero: overrule doubts about other programs (none was seen) */
  msgbase_progress_fn progress;
  void *context;
} msgbase_purge_options;

/* Removes the selected messages, as `mbtool purge`. The base must be open
 * read-write unless a dry run (else MSGBASE_NOT_WRITABLE). Unless a dry
 * run it finishes a pack or purge cut short first, then holds the status
 * lock and P.SDA and P.SHA deny-all for its whole run (a dry run opens the
 * files for reading only and holds the tables deny-write), waiting up to
 * the time-out for each. Refuses while another program has a file of the base
 * open (MSGBASE_IN_USE; `idle` overrules mere doubts) and exactly what
 * check calls damage (MSGBASE_DAMAGED, the damage the items, nothing
 * changed). The kept index entries are written as a journal and switched
 * in; a failure or stop before the switch leaves the base as it was, one
 * during it (figures' part_way) a base that repair completes; the removed
 * messages' blocks are freed after the switch (the figures), so a cut
 * there leaves leaks, never a block in use marked free. */
MSGBASE_API int msgbase_purge(msgbase_base *base, const msgbase_purge_selection *selection,
                              const msgbase_purge_options *options, msgbase_report **out);

typedef struct msgbase_pack_options {
  uint32_t size;    /* sizeof(msgbase_pack_options) */
  uint32_t dry_run; /* non-zero: only say what would be given back; reads only */
  uint32_t idle;    /* non-zero: overrule doubts about other programs (none was seen) */
  msgbase_progress_fn progress;
  void *context;
} msgbase_pack_options;

/* Rewrites the base so that P.SDT and P.SHD hold only its messages'
 * blocks, in index order, as `mbtool pack`; a base already packed is left
 * byte for byte (figures' changed 0). Locks, refusals (MSGBASE_IN_USE,
 * MSGBASE_DAMAGED), the journal and what a failure, a stop or a cut during
 * the switch leave as for msgbase_purge. The files keep their inode,
 * owner, group and mode. */
MSGBASE_API int msgbase_pack(msgbase_base *base, const msgbase_pack_options *options,
                             msgbase_report **out);

#ifdef __cplusplus
}
#endif

#endif
