/* A C99 program over the C interface alone, driven by tests/capi_test.cpp:
 *
 *   capi_probe list BASE            the base as `mbtool list BASE --json` gives it
 *   capi_probe read BASE N...       the messages as `mbtool read BASE N... --json`
 *   capi_probe open BASE ro|rw      the code of msgbase_open and its sentence
 *   capi_probe open-with BASE SECONDS ro|rw  the same of msgbase_open_with
 *   capi_probe create BASE [force]  msgbase_create with limits 1,2,3
 *   capi_probe post BASE TO TO_NUMBER FROM FROM_NUMBER SUBJECT TEXT [NAME VALUE | +TYPE=DATA
 *                                   | +TYPE*LENGTH]...
 *   capi_probe post-fd BASE TO TO_NUMBER FROM FROM_NUMBER SUBJECT FILE
 *                                   post as `mbtool post` does (texts in UTF-8)
 *   capi_probe misuse BASE          calls made wrongly: each must give its code
 *   capi_probe check|info|repair|purge|pack BASE [OPTION...], backup BASE DEST [OPTION...]
 *                                   the operation as mbtool's command --json prints it
 *   capi_probe version              msgbase_version()
 *
 * Failures go to standard error as the sentence msgbase_errmsg gives; the
 * exit status is 0, 1 when the base could not be opened (or a call failed),
 * 3 when a message could not be listed or read, as mbtool's. It is also
 * compiled as C++ together with the C++ headers (capi_probe_cxx). */
#include <fcntl.h>
#include <msgbase.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Prints `length` bytes of code page 437 text as a JSON string in UTF-8. */
static void print_string(const char *bytes, size_t length) {
  /* `needed` counts the bytes of the converted text, not of the input: a code page 437 character
     above 0x7F takes two or three bytes in UTF-8, so the output can be longer than `length`. */
  size_t needed = 0;
  char *utf8;
  size_t i;
  /* Called without a buffer, the conversion only reports how much room it needs. Its result is not
     looked at here, because the second call below must return 0 before anything is printed. */
  msgbase_cp437_to_utf8(bytes, length, NULL, 0, &needed);
  /* The extra byte also keeps the request above zero for an empty text: malloc(0) may return NULL,
     which the next line would take for a failure. */
  utf8 = (char *)malloc(needed + 1);
  if (utf8 == NULL || msgbase_cp437_to_utf8(bytes, length, utf8, needed + 1, &needed) != 0) {
    fprintf(stderr, "capi_probe: conversion failed\n");
    exit(1);
  }
  putchar('"');
  for (i = 0; i < needed; ++i) {
    const unsigned char c = (unsigned char)utf8[i];
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
  free(utf8);
}

/* Prints one member of an object with a comma before it, so another member must already stand in
   front. A text whose bytes are NULL becomes null, which keeps it apart from an empty text,
   printed as "". */
static void print_text(const char *name, msgbase_text text) {
  printf(", \"%s\": ", name);
  if (text.bytes == NULL) {
    printf("null");
  } else {
    print_string(text.bytes, text.length);
  }
}

/* The members of mbtool's JSON message, without the braces. */
static void print_header(const msgbase_header *h) {
  /* The first member has no comma in front and every later one brings its own, so the caller can
     print this straight after an opening brace and append more members after it. */
  printf("\"number\": %lu, \"position\": %lu, \"header_offset\": %lu", (unsigned long)h->number,
         (unsigned long)h->position, (unsigned long)h->header_offset);
  print_text("from", h->from);
  print_text("from_ext", h->from_ext);
  print_text("to", h->to);
  print_text("to_ext", h->to_ext);
  print_text("subject", h->subject);
  printf(", \"to_key\": %u, \"from_key\": %u, \"subject_crc\": %u, \"attr\": %u", h->to_key,
         h->from_key, h->subject_crc, h->attr);
  printf(", \"written_time\": %lu, \"written_zone\": %u", (unsigned long)h->written_time,
         h->written_zone);
  printf(", \"imported_time\": %lu, \"imported_zone\": %u", (unsigned long)h->imported_time,
         h->imported_zone);
  printf(", \"data_length\": %lu", (unsigned long)h->data_length);
}

/* Returns an open base that the caller must close. When the open fails, the handle is still used:
   it carries the sentence for msgbase_errmsg and has to be closed as well before the exit with
   status 1. */
static msgbase_base *open_or_exit(const char *path, unsigned flags) {
  msgbase_base *base = NULL;
  if (msgbase_open(path, flags, &base) != MSGBASE_OK) {
    fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
    msgbase_close(base);
    exit(1);
  }
  return base;
}

/* Prints the status and then each message as the cursor reaches it. One unreadable message does
   not end the listing: it is noted in `result`, which becomes the exit status 3, and the walk goes
   on. */
static int list(const char *path) {
  msgbase_base *base = open_or_exit(path, MSGBASE_READ_ONLY);
  msgbase_status status;
  msgbase_cursor *cursor = NULL;
  msgbase_header header;
  int code, result = 0, first = 1;
  /* Each structure exchanged with the library tells its own size first. It must be set before the
     call, because the library answers MSGBASE_MISUSE to a size that is too small, as the misuse
     command checks. */
  status.size = sizeof status;
  /* Both calls come before the first output, so that a base that cannot be listed leaves standard
     output empty instead of half a JSON object. */
  if (msgbase_read_status(base, &status) != MSGBASE_OK ||
      msgbase_cursor_open(base, &cursor) != MSGBASE_OK) {
    fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
    msgbase_close(base);
    return 1;
  }
  printf(
      "{\"status\": {\"last_number\": %lu, \"message_count\": %lu, \"header_base\": %lu, "
      "\"limit1\": %lu, \"limit2\": %lu, \"limit3\": %u, \"reserved\": %u},\n\"messages\": [",
      (unsigned long)status.last_number, (unsigned long)status.message_count,
      (unsigned long)status.header_base, (unsigned long)status.limit1, (unsigned long)status.limit2,
      status.limit3, status.reserved);
  header.size = sizeof header;
  /* Only MSGBASE_END leaves the loop. Every other code is dealt with inside it, and the next call
     asks for the following entry. */
  while ((code = msgbase_cursor_next(cursor, &header)) != MSGBASE_END) {
    /* A short index is no message, so it gets no element in the array, only a sentence on standard
       error. `first` stays as it is, which keeps the commas right for the elements that follow. */
    if (code == MSGBASE_INDEX_SHORT) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      result = 3;
      continue;
    }
    /* The separator is printed before an element and not after it, since it is not known here
       whether another one will come. */
    printf("%s\n{", first ? "" : ",");
    first = 0;
    if (code == MSGBASE_OK) {
      print_header(&header);
    } else {
      /* When a message cannot be read, the header may still tell which one it was. A number of 0
         means that it does not, and then the position alone identifies the entry. */
      if (header.number != 0) {
        printf("\"number\": %lu, \"header_offset\": %lu, ", (unsigned long)header.number,
               (unsigned long)header.header_offset);
      }
      printf("\"position\": %lu, \"error\": ", (unsigned long)header.position);
      print_string(msgbase_errmsg(base), strlen(msgbase_errmsg(base)));
      result = 3;
    }
    printf("}");
  }
  printf("]}\n");
  msgbase_cursor_close(cursor);
  msgbase_close(base);
  return result;
}

/* The message's text, read in pieces of 7 bytes, into *text (malloc'ed):
 * all of it, or on a failure what was read before, with the sentence on
 * standard error; 0 on success, 3 after a failure. */
static int whole_text(msgbase_base *base, msgbase_message *message, char **text, size_t *length) {
  /* `size` is what the buffer holds so far, `got` what the last read added, and `capacity` the
     room allocated. */
  size_t size = 0, got = 0, capacity = 64;
  int code;
  *text = (char *)malloc(capacity);
  while (*text != NULL) {
    /* Makes room for a whole piece before reading it. With 64 bytes, nine reads fit and fill 63;
       before the tenth, 63 + 7 = 70 is over 64 and the buffer doubles to 128. One doubling is
       enough, as a piece is far smaller than the buffer. */
    if (size + 7 > capacity) {
      char *bigger = (char *)realloc(*text, capacity * 2);
      /* After a failed realloc the old block is still valid and *text is not NULL, so the loop has
         to be left by hand to reach the out-of-memory exit below. */
      if (bigger == NULL) break;
      *text = bigger;
      capacity *= 2;
    }
    code = msgbase_message_read_text(message, *text + size, 7, &got);
    /* Added before the code is looked at, so that `*length` is right on both ways out: the caller
       prints what was read even after a failure. */
    size += got;
    *length = size;
    if (code != MSGBASE_OK) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      return 3;
    }
    /* A read that succeeds with no bytes marks the end of the text. A piece shorter than 7 bytes
       does not: it only leads to one more read. */
    if (got == 0) return 0;
  }
  fprintf(stderr, "capi_probe: out of memory\n");
  exit(1);
}

/* Prints the messages in the order the numbers were given. A number that cannot be opened is left
   out of the array and reported on standard error; the others are still printed, and the exit
   status becomes 3. */
static int read_messages(const char *path, int count, char **numbers) {
  msgbase_base *base = open_or_exit(path, MSGBASE_READ_ONLY);
  int i, result = 0, first = 1;
  printf("{\"messages\": [");
  for (i = 0; i < count; ++i) {
    msgbase_message *message = NULL;
    msgbase_header header;
    msgbase_field field;
    size_t f, length = 0;
    char *text;
    /* An argument that is not a number becomes 0 through strtoul, and the library answers number 0
       with MSGBASE_NOT_FOUND, so it ends up as a message that could not be read. */
    if (msgbase_message_open(base, (uint32_t)strtoul(numbers[i], NULL, 10), &message) !=
        MSGBASE_OK) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      result = 3;
      continue;
    }
    header.size = sizeof header;
    msgbase_message_header(message, &header);
    /* A failure halfway through the text does not drop the message: its header and fields are
       printed as usual and the body holds the part read before the failure. Only the exit status
       tells the difference. */
    if (whole_text(base, message, &text, &length) != 0) result = 3;
    printf("%s\n{", first ? "" : ",");
    first = 0;
    print_header(&header);
    printf(", \"fields\": [");
    /* The fields are printed while the message is still open, because the accessors refuse to work
       without it. */
    for (f = 0; f < msgbase_message_field_count(message); ++f) {
      msgbase_message_field(message, f, &field);
      printf("%s{\"type\": %u, \"data\": ", f == 0 ? "" : ", ", field.type);
      /* A field's data is counted by `length` and need not end in a NUL, so it goes through the
         printer that takes a length. */
      print_string((const char *)field.data, field.length);
      printf("}");
    }
    printf("], \"body\": ");
    print_string(text, length);
    printf("}");
    free(text);
    msgbase_message_close(message);
  }
  printf("]}\n");
  msgbase_close(base);
  return result;
}

/* The code and the sentence are the result of this command, so the exit status is 0 even when the
   open fails. Any mode other than "ro" opens the base for writing. */
static int open_only(const char *path, const char *mode) {
  msgbase_base *base = NULL;
  const int code = msgbase_open(path, strcmp(mode, "ro") == 0 ? MSGBASE_READ_ONLY : 0, &base);
  printf("%d\n%s\n", code, msgbase_errmsg(base));
  msgbase_close(base);
  return 0;
}

/* Like open_only, but the flags and the time-out travel in the options structure. The seconds are
   passed on as given, negative ones too: a time-out of -1 then prints the code for misuse. */
static int open_with(const char *path, const char *seconds, const char *mode) {
  msgbase_base *base = NULL;
  msgbase_open_options options;
  int code;
  options.size = sizeof options;
  options.flags = strcmp(mode, "ro") == 0 ? MSGBASE_READ_ONLY : 0;
  options.timeout = (int32_t)strtol(seconds, NULL, 10);
  code = msgbase_open_with(path, &options, &base);
  printf("%d\n%s\n", code, msgbase_errmsg(base));
  msgbase_close(base);
  return 0;
}

/* Three different limits are used so that two fields mixed up on the way into the base would show
   when its status is listed. */
static int create(const char *path, int force) {
  msgbase_base *base = NULL;
  msgbase_create_options options;
  int code;
  options.size = sizeof options;
  options.limit1 = 1;
  options.limit2 = 2;
  options.limit3 = 3;
  code = msgbase_create(path, &options, force ? MSGBASE_FORCE : 0, &base);
  /* The sentence must be fetched before the close below, since it belongs to the handle. The
     handle is closed after a failure as well as after a success. */
  if (code != MSGBASE_OK) fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
  msgbase_close(base);
  return code == MSGBASE_OK ? 0 : 1;
}

/* `utf8` in code page 437, NUL-terminated (malloc'ed), or exit. */
static char *cp437(const char *utf8) {
  size_t needed = 0;
  char *out;
  /* The first pass measures the text and finds characters without a form in code page 437. Only
     MSGBASE_BAD_TEXT is tested, because with no buffer nothing can be stored anyway; the second
     pass has to return 0. */
  if (msgbase_utf8_to_cp437(utf8, strlen(utf8), NULL, 0, &needed) == MSGBASE_BAD_TEXT) {
    fprintf(stderr, "capi_probe: %s: %s\n", utf8, msgbase_strerror(MSGBASE_BAD_TEXT));
    exit(2);
  }
  /* One byte more than the text needs, for the closing NUL that lets callers use the result as a C
     string. The caller frees it. */
  out = (char *)malloc(needed + 1);
  if (out == NULL || msgbase_utf8_to_cp437(utf8, strlen(utf8), out, needed + 1, NULL) != 0) exit(1);
  return out;
}

/* The arguments begin at BASE: argv[0] is the base, argv[1] to argv[5] are the two names with
   their numbers and the subject, argv[6] is the text or the file, and everything from argv[7] on
   is placeholders and extra fields. Returns 0 when the message was posted and 1 otherwise. */
static int post(int from_file, int argc, char **argv) {
  msgbase_base *base = open_or_exit(argv[0], 0);
  msgbase_post_options options;
  msgbase_placeholder placeholders[4];
  msgbase_field extra[4];
  /* Holds only the buffers allocated for the +TYPE*LENGTH form. The data of the +TYPE=DATA form
     points into argv and must not be freed; its slot stays NULL, which free() ignores. */
  char *long_data[4] = {NULL, NULL, NULL, NULL};
  uint32_t number = 0;
  int code, i, fd = -1;
  /* Clears the counts of placeholders and extra fields, which the loop below increments from 0,
     and leaves every option that is not set here at zero. */
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.to = cp437(argv[1]);
  options.to_number = (uint32_t)strtoul(argv[2], NULL, 10);
  options.from = cp437(argv[3]);
  options.from_number = (uint32_t)strtoul(argv[4], NULL, 10);
  options.subject = cp437(argv[5]);
  /* The memset left a 0 here, which is a valid descriptor, standard input. The -1 stands for no
     file, so that the text given in memory is used. */
  options.text_fd = -1;
  if (from_file) {
    fd = open(argv[6], O_RDONLY);
    options.text_fd = fd;
  } else {
    /* The text is handed over as the bytes of the argument, whereas the names, the subject and the
       placeholders are first converted by cp437(). */
    options.text = argv[6];
    options.text_length = strlen(argv[6]);
  }
  for (i = 7; i < argc; ++i) {
    /* The limit of 4 protects both extra[] and long_data[], which share one index. */
    if (argv[i][0] == '+' && options.extra_field_count < 4) {
      /* +TYPE=DATA, or +TYPE*COUNT: COUNT bytes 'x' */
      char *end = NULL;
      msgbase_field *field = &extra[options.extra_field_count++];
      field->type = (uint16_t)strtoul(argv[i] + 1, &end, 10);
      /* strtoul leaves `end` at the first character after the type. "+5=abc" gives type 5 with the
         three bytes "abc"; "+5*300" gives type 5 with 300 bytes 'x', a way to send data too long
         to type as an argument. */
      if (*end == '*') {
        field->length = strtoul(end + 1, NULL, 10);
        char *bytes = (char *)malloc(field->length + 1);
        if (bytes == NULL) return 1;
        memset(bytes, 'x', field->length);
        /* The count was already raised when the field was taken, so the slot belonging to this
           field is one below it. */
        field->data = long_data[options.extra_field_count - 1] = bytes;
      } else {
        field->data = end + 1;
        field->length = strlen(end + 1);
      }
    } else if (i + 1 < argc && options.placeholder_count < 4) {
      placeholders[options.placeholder_count].name = cp437(argv[i]);
      placeholders[options.placeholder_count].value = cp437(argv[i + 1]);
      ++options.placeholder_count;
      /* Skips the value, which was taken together with its name; the loop's own step then moves on
         to the next argument. */
      ++i;
    }
  }
  options.placeholders = placeholders;
  options.extra_fields = extra;
  /* The options only point at the strings, the placeholders and the extra fields, so all of them
     have to live until this call is over. That is why nothing is freed before it. */
  code = msgbase_post(base, &options, &number);
  if (code == MSGBASE_OK) {
    printf("%lu\n", (unsigned long)number);
  } else {
    fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
  }
  if (fd >= 0) close(fd);
  for (i = 0; i < 4; ++i) free(long_data[i]);
  /* The members point to const text, but cp437() allocated it for this function; the casts only
     drop the const for free(). */
  free((void *)options.to);
  free((void *)options.from);
  free((void *)options.subject);
  for (i = 0; i < (int)options.placeholder_count; ++i) {
    free((void *)placeholders[i].name);
    free((void *)placeholders[i].value);
  }
  msgbase_close(base);
  return code == MSGBASE_OK ? 0 : 1;
}

/* ----------------------------------------------------------------- upkeep */

/* Prints a UTF-8 text as a JSON string. */
static void print_utf8(const char *text) {
  size_t i;
  putchar('"');
  /* Takes no length and stops at the NUL, so `text` must be a terminated string and not NULL. The
     text is UTF-8 already, which is why it needs no conversion and only the escaping of
     print_string. */
  for (i = 0; text[i] != '\0'; ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

/* The progress callback of the upkeep commands: counts its calls and the
 * phases seen, and asks to stop at call `stop_at` (0: never). */
struct progress_count {
  unsigned long calls;
  unsigned long stop_at;
  unsigned phases; /* bit per phase seen */
  /* Starts at 1 and falls to 0 for good with the first report whose done is above its total. */
  int ordered;     /* every report's done within its total */
};

/* A return value other than 0 asks the library to stop. With stop_at 3 the first two calls return
   0 and the third returns 1, and so would any later one, because the comparison is "at least" and
   not "equal". */
static int count_progress(const msgbase_progress *progress, void *context) {
  struct progress_count *count = (struct progress_count *)context;
  ++count->calls;
  /* Shifting a 32-bit value by 32 or more is undefined in C, hence the guard. Phases 0 and 2 seen,
     in whatever order and however often, give 1 + 4 = 5. */
  if (progress->phase < 32) count->phases |= 1u << progress->phase;
  /* A total of 0 gives nothing to compare with, so such a report cannot clear the flag. */
  if (progress->total != 0 && progress->done > progress->total) count->ordered = 0;
  return count->stop_at != 0 && count->calls >= count->stop_at;
}

/* The options of an upkeep command: --dry-run, --idle, --force,
 * --stop-at N, and purge's selection (--to-key N, --from-key N,
 * --subject TEXT in UTF-8, --older-than DAYS, --keep-newest N, --number N
 * or N-M, --keep-from, --keep-to and --keep-subject TEXT in UTF-8; each of
 * the last four up to 8 times). */
enum { kMostRepeats = 8 };
/* The selection points into the arrays of this same structure, so it must be filled in place and
   not copied while the selection is in use. The texts it holds come from cp437() and are freed by
   upkeep(). */
struct upkeep_args {
  int dry_run, idle, force, discard;
  unsigned long keep;
  struct progress_count progress;
  msgbase_purge_selection selection;
  msgbase_number_range numbers[kMostRepeats];
  const char *keep_from[kMostRepeats], *keep_to[kMostRepeats], *keep_subject[kMostRepeats];
};

/* Adds the CP437 form of `value` to `texts` (counted by *count), at most
 * kMostRepeats. */
static void add_text(const char **texts, uint32_t *count, const char *value) {
  /* Beyond the limit the value is dropped without being converted, so nothing is allocated that
     free_texts() would not reach. */
  if (*count < kMostRepeats) texts[(*count)++] = cp437(value);
}

/* Frees only the texts that were counted; the pointer array itself is part of upkeep_args and is
   not freed. */
static void free_texts(const char **texts, uint32_t count) {
  uint32_t i;
  for (i = 0; i < count; ++i) free((void *)texts[i]);
}

/* Reads the options of all upkeep commands alike, whether or not the command at hand uses them.
   Arguments it does not know are passed over silently. */
static void read_upkeep_args(int argc, char **argv, struct upkeep_args *a) {
  int i;
  memset(a, 0, sizeof *a);
  /* The memset has just cleared this flag, and count_progress only ever lowers it, so it has to be
     raised before the operation starts. */
  a->progress.ordered = 1;
  a->selection.size = sizeof a->selection;
  for (i = 0; i < argc; ++i) {
    /* An option that needs a value but stands last gets "0", so the conversions below never
       receive a NULL pointer. */
    const char *value = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(argv[i], "--dry-run") == 0) {
      a->dry_run = 1;
    } else if (strcmp(argv[i], "--idle") == 0) {
      a->idle = 1;
    } else if (strcmp(argv[i], "--force") == 0) {
      a->force = 1;
    } else if (strcmp(argv[i], "--discard") == 0) {
      a->discard = 1;
    } else if (strcmp(argv[i], "--keep") == 0) {
      a->keep = strtoul(value, NULL, 10);
      /* The value is stepped over even if it looks like an option itself, as it already belongs to
         this one. */
      ++i;
    } else if (strcmp(argv[i], "--stop-at") == 0) {
      a->progress.stop_at = strtoul(value, NULL, 10);
      ++i;
    } else if (strcmp(argv[i], "--to-key") == 0) {
      /* The flag is separate from the key, so that a key of 0 can be asked for too. */
      a->selection.by_to_key = 1;
      a->selection.to_key = (uint16_t)strtoul(value, NULL, 10);
      ++i;
    } else if (strcmp(argv[i], "--from-key") == 0) {
      a->selection.by_from_key = 1;
      a->selection.from_key = (uint16_t)strtoul(value, NULL, 10);
      ++i;
    } else if (strcmp(argv[i], "--subject") == 0) {
      a->selection.subject = cp437(value);
      ++i;
    } else if (strcmp(argv[i], "--older-than") == 0) {
      a->selection.by_age = 1;
      /* The library wants a moment and not an age: `--older-than 2` becomes the present time less
         2 * 86400 = 172800 seconds. The days are widened to 64 bits before they are multiplied, so
         the product does not overflow where long has 32 bits. */
      a->selection.imported_before = (int64_t)time(NULL) - (int64_t)strtol(value, NULL, 10) * 86400;
      ++i;
    } else if (strcmp(argv[i], "--keep-newest") == 0) {
      a->selection.by_count = 1;
      a->selection.keep_newest = strtoull(value, NULL, 10);
      ++i;
    } else if (strcmp(argv[i], "--number") == 0) {
      char *end;
      /* With all eight ranges taken this points just past the array. That is allowed as long as it
         is not used, and the test below sees to it. */
      msgbase_number_range *r = &a->numbers[a->selection.number_ranges];
      if (a->selection.number_ranges < kMostRepeats) {
        /* A single number is a range of one: "12" gives 12 to 12. For "12-20" strtoul stops at the
           '-', and the number after it replaces the upper end. */
        r->first = r->last = (uint32_t)strtoul(value, &end, 10);
        if (*end == '-') r->last = (uint32_t)strtoul(end + 1, NULL, 10);
        /* Set only once there is a range, so that without --number the selection keeps the NULL
           and the count of 0 from the memset. */
        a->selection.numbers = a->numbers;
        ++a->selection.number_ranges;
      }
      ++i;
    } else if (strcmp(argv[i], "--keep-from") == 0) {
      add_text(a->keep_from, &a->selection.keep_from_count, value);
      a->selection.keep_from = a->keep_from;
      ++i;
    } else if (strcmp(argv[i], "--keep-to") == 0) {
      add_text(a->keep_to, &a->selection.keep_to_count, value);
      a->selection.keep_to = a->keep_to;
      ++i;
    } else if (strcmp(argv[i], "--keep-subject") == 0) {
      add_text(a->keep_subject, &a->selection.keep_subject_count, value);
      a->selection.keep_subject = a->keep_subject;
      ++i;
    }
  }
}

/* The sentences of the report's items of `kind` as a JSON array. */
static void print_items(const msgbase_report *report, unsigned kind) {
  msgbase_check_item item;
  size_t i;
  int first = 1;
  item.size = sizeof item;
  printf("[");
  for (i = 0; i < msgbase_report_item_count(report); ++i) {
    msgbase_report_item(report, i, &item);
    /* Because items of other kinds are skipped, the index cannot tell when a comma is due. If a
       leak comes before the first damage, that damage has index 1 but still opens the array, which
       is why `first` exists. */
    if (item.kind != kind) continue;
    printf("%s", first ? "" : ", ");
    first = 0;
    print_utf8(item.sentence);
  }
  printf("]");
}

/* Counts the items of one kind. The commands use it to choose between the exit statuses 0 and 3,
   and check uses it to decide whether to print "in_flight" at all. */
static size_t count_items(const msgbase_report *report, unsigned kind) {
  msgbase_check_item item;
  size_t i, n = 0;
  item.size = sizeof item;
  for (i = 0; i < msgbase_report_item_count(report); ++i) {
    msgbase_report_item(report, i, &item);
    if (item.kind == kind) ++n;
  }
  return n;
}

/* Every item in full, as "items": [[kind, code, mendable, position, number,
 * other_position, other_number, first, last], ...]. */
static void print_item_details(const msgbase_report *report) {
  msgbase_check_item item;
  size_t i;
  item.size = sizeof item;
  printf("\"items\": [");
  for (i = 0; i < msgbase_report_item_count(report); ++i) {
    msgbase_report_item(report, i, &item);
    /* Positions are printed signed and numbers unsigned. The order of the nine values is what a
       reader of this output relies on, since the inner arrays carry no names. */
    printf("%s[%u, %u, %u, %lld, %lu, %lld, %lu, %llu, %llu]", i == 0 ? "" : ", ",
           (unsigned)item.kind, (unsigned)item.code, (unsigned)item.mendable,
           (long long)item.position, (unsigned long)item.number, (long long)item.other_position,
           (unsigned long)item.other_number, (unsigned long long)item.first,
           (unsigned long long)item.last);
  }
  printf("]");
}

/* The lines of list `which` as a JSON array. */
static void print_lines(const msgbase_report *report, unsigned which) {
  size_t i;
  printf("[");
  for (i = 0; i < msgbase_report_line_count(report, which); ++i) {
    printf("%s", i == 0 ? "" : ", ");
    print_utf8(msgbase_report_line(report, which, i));
  }
  printf("]");
}

/* Begins with a comma, so it must follow another member. It prints the counts gathered by
   count_progress during the operation, and upkeep() calls it after the operation has returned. */
static void print_progress(const struct progress_count *progress) {
  printf(", \"progress\": {\"calls\": %lu, \"phases\": %u, \"ordered\": %s}", progress->calls,
         progress->phases, progress->ordered ? "true" : "false");
}

/* The damage purge or pack refused, as mbtool prints it, and the sentence. */
static int refused(msgbase_base *base, const msgbase_report *report) {
  msgbase_check_item item;
  size_t i;
  item.size = sizeof item;
  for (i = 0; i < msgbase_report_item_count(report); ++i) {
    msgbase_report_item(report, i, &item);
    /* Only damage is listed here; leaks and items in flight do not appear in this text but do
       appear among the "items" that upkeep() prints afterwards. */
    if (item.kind == MSGBASE_DAMAGE) fprintf(stderr, "damage: %s\n", item.sentence);
  }
  fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
  return 1;
}

/* The order is that of the per-file arrays in the library's figures, which are indexed together
   with it. Arrays of what a pack gives back are read for the first five names only, without SCH. */
static const char *const kFileNames[] = {"SHD", "SDT", "SID", "SDA", "SHA", "SCH"};

/* Info's figures and items as `mbtool info --json` prints them, without the
 * local dates; the exit status as mbtool's. */
static int print_info(const char *path, const msgbase_report *report) {
  msgbase_info_figures f;
  size_t i;
  int any;
  f.size = sizeof f;
  msgbase_report_info_figures(report, &f);
  printf("\"base\": ");
  print_utf8(path);
  printf(", \"part_way\": %s, \"bytes\": {", f.part_way ? "true" : "false");
  for (i = 0; i < 6; ++i) {
    printf("%s\"%s\": ", i == 0 ? "" : ", ", kFileNames[i]);
    /* A file that is absent prints null, which keeps it apart from one that exists with 0 bytes. */
    if (f.exists[i]) {
      printf("%llu", (unsigned long long)f.bytes[i]);
    } else {
      printf("null");
    }
  }
  printf("}");
  /* For a base left part way the rest of the figures is not printed. The caller still adds the
     items, the progress and the closing brace, so the output remains whole JSON. */
  if (f.part_way) return 3;
  /* A highest number of 0 stands for a base without messages, which has no lowest number and no
     oldest or newest time either; all four are then printed as null. */
  any = f.highest_number != 0;
  printf(", \"messages\": %lu, \"last_number\": %lu", (unsigned long)f.messages,
         (unsigned long)f.last_number);
  if (any) {
    printf(
        ", \"lowest_number\": %lu, \"highest_number\": %lu, \"oldest_imported_time\": %lu"
        ", \"newest_imported_time\": %lu",
        (unsigned long)f.lowest_number, (unsigned long)f.highest_number,
        (unsigned long)f.oldest_imported, (unsigned long)f.newest_imported);
  } else {
    printf(
        ", \"lowest_number\": null, \"highest_number\": null, \"oldest_imported_time\": null"
        ", \"newest_imported_time\": null");
  }
  if (f.give_back_known) {
    printf(", \"pack_gives_back\": %llu, \"pack_gives_back_per_file\": {",
           (unsigned long long)f.give_back_total);
    for (i = 0; i < 5; ++i) {
      /* Printed signed, unlike the total above, which goes out as an unsigned number. */
      printf("%s\"%s\": %lld", i == 0 ? "" : ", ", kFileNames[i], (long long)f.give_back[i]);
    }
    printf("}");
  } else {
    printf(", \"pack_gives_back\": null, \"pack_gives_back_per_file\": null");
  }
  printf(", \"damage\": ");
  print_items(report, MSGBASE_DAMAGE);
  printf(", \"leaks\": ");
  print_items(report, MSGBASE_LEAK);
  printf(", \"in_flight\": ");
  print_items(report, MSGBASE_IN_FLIGHT);
  /* Damage alone raises the status; leaks and items in flight are listed but still give 0. */
  return count_items(report, MSGBASE_DAMAGE) > 0 ? 3 : 0;
}

/* capi_probe check|repair|backup|backup-kept|restore|purge|pack BASE [DEST]
 * [options] (backup-kept: DEST a directory; restore: DEST the copy): the
 * operation as mbtool's command with --json prints it (backup without its
 * timings, purge without dates), with "items" and "progress" besides; exit
 * statuses as mbtool's; "code N" on standard error for a failure. */
static int upkeep(const char *op, const char *path, const char *dest, int argc, char **argv) {
  struct upkeep_args a;
  msgbase_base *base;
  msgbase_report *report = NULL;
  msgbase_upkeep_figures figures;
  int code, status = 0, backs_up;
  size_t i;
  read_upkeep_args(argc, argv, &a);
  backs_up = strcmp(op, "backup") == 0 || strcmp(op, "backup-kept") == 0;
  /* Operations that change nothing in the base open it read-only: check, info, both backups, and
     any command with --dry-run. So `purge --dry-run` works on a read-only handle, while a plain
     purge, which would get MSGBASE_NOT_WRITABLE there, opens for writing. */
  base = open_or_exit(path,
                      strcmp(op, "check") == 0 || strcmp(op, "info") == 0 || backs_up || a.dry_run
                          ? MSGBASE_READ_ONLY
                          : 0);
  /* Each branch fills the options of its own command. These structures are not cleared beforehand,
     so each member the library reads must be set in its branch. All of them report progress into
     a.progress, which is printed at the end. */
  if (strcmp(op, "info") == 0) {
    msgbase_info_options o;
    o.size = sizeof o;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_info(base, &o, &report);
  } else if (strcmp(op, "check") == 0) {
    msgbase_check_options o;
    o.size = sizeof o;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_check(base, &o, &report);
  } else if (strcmp(op, "repair") == 0) {
    msgbase_repair_options o;
    o.size = sizeof o;
    o.dry_run = (uint32_t)a.dry_run;
    o.idle = (uint32_t)a.idle;
    o.progress = count_progress;
    o.context = &a.progress;
    /* The result is kept in `code` and judged after the branches, in one place for all commands. */
    code = msgbase_repair(base, &o, &report);
  } else if (strcmp(op, "backup") == 0) {
    msgbase_backup_options o;
    o.size = sizeof o;
    o.force = (uint32_t)a.force;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_backup(base, dest, &o, &report);
  } else if (strcmp(op, "backup-kept") == 0) {
    msgbase_kept_backup_options o;
    o.size = sizeof o;
    o.keep = (uint32_t)a.keep;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_backup_kept(base, dest, &o, &report);
  } else if (strcmp(op, "restore") == 0) {
    msgbase_restore_options o;
    o.size = sizeof o;
    o.dry_run = (uint32_t)a.dry_run;
    o.idle = (uint32_t)a.idle;
    o.discard = (uint32_t)a.discard;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_restore(base, dest, &o, &report);
  } else if (strcmp(op, "purge") == 0) {
    msgbase_purge_options o;
    o.size = sizeof o;
    o.dry_run = (uint32_t)a.dry_run;
    o.idle = (uint32_t)a.idle;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_purge(base, &a.selection, &o, &report);
  } else {
    /* Everything not named above is a pack. main() lets no other name through, so a new command
       needs a branch here as well as there. */
    msgbase_pack_options o;
    o.size = sizeof o;
    o.dry_run = (uint32_t)a.dry_run;
    o.idle = (uint32_t)a.idle;
    o.progress = count_progress;
    o.context = &a.progress;
    code = msgbase_pack(base, &o, &report);
  }
  /* The purge has read these texts by now and nothing below uses them. The counts stay in the
     selection, because the purge output still asks whether any keep rule was given. */
  free((void *)a.selection.subject);
  free_texts(a.keep_from, a.selection.keep_from_count);
  free_texts(a.keep_to, a.selection.keep_to_count);
  free_texts(a.keep_subject, a.selection.keep_subject_count);
  figures.size = sizeof figures;
  /* A call that failed early may have left no report, and then `figures` stays unfilled. The
     failure path below does not read it. */
  if (report != NULL) msgbase_report_figures(report, &figures);
  /* For repair and the backups MSGBASE_DAMAGED is an outcome and not a failure: the report is
     printed in full and the status becomes 3. For the others it means that the operation was
     refused, and the damage is listed on standard error. */
  if (code != MSGBASE_OK && !(code == MSGBASE_DAMAGED && (strcmp(op, "repair") == 0 || backs_up))) {
    if (code == MSGBASE_DAMAGED) {
      refused(base, report);
    } else {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
    }
    fprintf(stderr, "code %d\n", code);
    /* A failed operation, for example one stopped by --stop-at, can still have a report. Only its
       items and the progress are printed then, as an object of its own, so that the caller can see
       how far it came. */
    if (report != NULL) {
      printf("{");
      print_item_details(report);
      print_progress(&a.progress);
      printf("}\n");
    }
    msgbase_report_free(report);
    msgbase_close(base);
    return 1;
  }
  printf("{");
  if (strcmp(op, "info") == 0) {
    status = print_info(path, report);
  } else if (strcmp(op, "check") == 0) {
    printf("\"damage\": ");
    print_items(report, MSGBASE_DAMAGE);
    printf(", \"leaks\": ");
    print_items(report, MSGBASE_LEAK);
    /* Unlike info, which always prints this member, check shows it only when there is something in
       flight. */
    if (count_items(report, MSGBASE_IN_FLIGHT) > 0) {
      printf(", \"in_flight\": ");
      print_items(report, MSGBASE_IN_FLIGHT);
    }
    printf(", \"messages\": %lu", (unsigned long)figures.messages);
    status = count_items(report, MSGBASE_DAMAGE) > 0 ? 3 : 0;
  } else if (strcmp(op, "repair") == 0) {
    printf("\"dry_run\": %s, \"changes\": [", a.dry_run ? "true" : "false");
    for (i = 0; i < msgbase_report_line_count(report, MSGBASE_LINES_FINISHED); ++i) {
      print_utf8(msgbase_report_line(report, MSGBASE_LINES_FINISHED, i));
      printf(", ");
    }
    for (i = 0; i < msgbase_report_line_count(report, MSGBASE_LINES_CHANGES); ++i) {
      printf("%s", i == 0 ? "" : ", ");
      print_utf8(msgbase_report_line(report, MSGBASE_LINES_CHANGES, i));
    }
    printf("], \"kept\": ");
    print_lines(report, MSGBASE_LINES_KEPT);
    printf(", \"damage\": ");
    print_items(report, MSGBASE_DAMAGE);
    /* Any code other than MSGBASE_OK that gets this far is MSGBASE_DAMAGED, so damage was left. */
    status = code == MSGBASE_OK ? 0 : 3;
  } else if (strcmp(op, "restore") == 0) {
    /* Restore has figures of its own besides the general ones, fetched into a separate structure
       with its own size. */
    msgbase_restore_figures r;
    r.size = sizeof r;
    msgbase_report_restore_figures(report, &r);
    printf("\"dry_run\": %s, \"copy\": ", a.dry_run ? "true" : "false");
    print_utf8(dest);
    printf(", \"base\": ");
    print_utf8(path);
    printf(", \"finished\": ");
    print_lines(report, MSGBASE_LINES_FINISHED);
    printf(", \"copy_origin\": ");
    print_utf8(msgbase_report_text(report, MSGBASE_TEXT_ORIGIN));
    printf(
        ", \"copy_messages\": %lu, \"base_existed\": %s, \"base_messages\": %lu"
        ", \"base_readable\": %s",
        (unsigned long)r.copy_messages, r.base_existed ? "true" : "false",
        (unsigned long)r.base_messages, r.base_readable ? "true" : "false");
    printf(", \"lost\": {\"messages\": %lu, \"first\": %lu, \"last\": %lu, \"since_copy\": %lu}",
           (unsigned long)r.lost, (unsigned long)r.lost_first, (unsigned long)r.lost_last,
           (unsigned long)r.lost_since_copy);
    printf(", \"history\": %s, \"replaced_copy\": ", r.copy_history ? "true" : "false");
    print_utf8(msgbase_report_text(report, MSGBASE_TEXT_REPLACED_COPY));
    printf(", \"bytes_needed\": %llu, \"bytes_free\": %llu, \"leaks\": ",
           (unsigned long long)r.bytes_needed, (unsigned long long)r.bytes_free);
    print_items(report, MSGBASE_LEAK);
  } else if (backs_up) {
    printf("\"messages\": %lu, \"bytes\": {", (unsigned long)figures.messages);
    for (i = 0; i < 6; ++i) {
      printf("%s\"%s\": %llu", i == 0 ? "" : ", ", kFileNames[i],
             (unsigned long long)figures.bytes[i]);
    }
    printf("}, \"damage\": ");
    print_items(report, MSGBASE_DAMAGE);
    printf(", \"leaks\": ");
    print_items(report, MSGBASE_LEAK);
    /* A kept backup prints the members of a plain one and then those about the directory: the copy
       made and which copies were removed, kept or left as others. */
    if (strcmp(op, "backup-kept") == 0) {
      printf(", \"copy\": ");
      print_utf8(msgbase_report_text(report, MSGBASE_TEXT_COPY));
      printf(", \"origin\": ");
      print_utf8(msgbase_report_text(report, MSGBASE_TEXT_ORIGIN));
      printf(", \"removed\": ");
      print_lines(report, MSGBASE_LINES_COPIES_REMOVED);
      printf(", \"kept\": ");
      print_lines(report, MSGBASE_LINES_COPIES_KEPT);
      printf(", \"others\": ");
      print_lines(report, MSGBASE_LINES_COPIES_OTHERS);
    }
    /* The backup of a damaged base still prints its whole report; the sentence on standard error
       and the status 3 come on top of it. */
    if (code == MSGBASE_DAMAGED) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      status = 3;
    }
  } else if (strcmp(op, "purge") == 0) {
    msgbase_purged purged;
    purged.size = sizeof purged;
    printf("\"dry_run\": %s, \"finished\": ", a.dry_run ? "true" : "false");
    print_lines(report, MSGBASE_LINES_FINISHED);
    printf(", \"removed\": [");
    for (i = 0; i < msgbase_report_removed_count(report); ++i) {
      msgbase_report_removed(report, i, &purged);
      printf("%s{\"number\": %lu, \"imported_time\": %lu", i == 0 ? "" : ", ",
             (unsigned long)purged.number, (unsigned long)purged.imported_time);
      print_text("from", purged.from);
      print_text("to", purged.to);
      print_text("subject", purged.subject);
      printf("}");
    }
    /* The count afterwards is worked out here: with 10 messages before and 3 removed it prints 10
       and 7. */
    printf("], \"messages_before\": %lu, \"messages_after\": %lu", (unsigned long)figures.messages,
           (unsigned long)(figures.messages - figures.removed));
    /* Printed only when at least one keep rule was given, so its absence differs from a count of 0
       under a rule that matched nothing. */
    if (a.selection.keep_from_count + a.selection.keep_to_count + a.selection.keep_subject_count >
        0) {
      printf(", \"kept_by_rule\": %lu", (unsigned long)figures.kept_by_rule);
    }
    if (a.selection.number_ranges > 0) {
      msgbase_number_range absent;
      printf(", \"numbers_absent\": [");
      for (i = 0; i < msgbase_report_absent_count(report); ++i) {
        msgbase_report_absent(report, i, &absent);
        printf("%s[%lu, %lu]", i == 0 ? "" : ", ", (unsigned long)absent.first,
               (unsigned long)absent.last);
        /* The same absence is reported twice: as a pair in the JSON and as a warning in words. A
           range of one, such as [5, 5], is worded as a single number. The warnings do not change
           the exit status. */
        if (absent.first == absent.last) {
          fprintf(stderr, "capi_probe: purge: warning: no message of %s has number %lu\n", path,
                  (unsigned long)absent.first);
        } else {
          fprintf(stderr, "capi_probe: purge: warning: no message of %s has numbers %lu to %lu\n",
                  path, (unsigned long)absent.first, (unsigned long)absent.last);
        }
      }
      printf("]");
    }
    /* A dry run frees no blocks, so it leaves these two members out instead of printing figures
       for something that did not happen. */
    if (!a.dry_run) {
      printf(", \"data_blocks_freed\": %llu, \"header_blocks_freed\": %llu",
             (unsigned long long)figures.data_blocks_freed,
             (unsigned long long)figures.header_blocks_freed);
    }
  } else {
    printf("\"dry_run\": %s, \"finished\": ", a.dry_run ? "true" : "false");
    print_lines(report, MSGBASE_LINES_FINISHED);
    /* After a dry run "changed" is always false, whatever the figures say, because the base itself
       was not touched. */
    printf(", \"messages\": %lu, \"changed\": %s, \"bytes_given_back\": {",
           (unsigned long)figures.messages, figures.changed && !a.dry_run ? "true" : "false");
    for (i = 0; i < 5; ++i) {
      printf("%s\"%s\": %lld", i == 0 ? "" : ", ", kFileNames[i], (long long)figures.given_back[i]);
    }
    printf("}");
  }
  /* The end shared by all commands. It begins with a comma, so every branch above must have
     printed at least one member and must not end with a comma of its own. */
  printf(", ");
  print_item_details(report);
  print_progress(&a.progress);
  printf("}\n");
  msgbase_report_free(report);
  msgbase_close(base);
  return status;
}

/* One call made wrongly and the code it must give. */
struct misuse_case {
  const char *call;
  /* Filled by making the call right in the initializer, so the calls are already over when the
     loop compares `got` with `expected`. */
  int got;
  int expected;
};

/* Upkeep calls made wrongly on `base` (the base at `path`, open read-only
 * with a cursor and a message open), on a failed open's handle and on a
 * read-write handle with a cursor open. Prints each call that went wrong; 0 when
 * none did. */
static int upkeep_misuse(const char *path, msgbase_base *base) {
  /* `failed` holds the handle of an open that did not work, `writable` a good read-write one, and
     `opened` those of refused opens. `report` receives the one report that should be made, while
     `none` is passed to calls that must not make any. */
  msgbase_base *failed = NULL, *writable = NULL, *opened = NULL;
  msgbase_cursor *cursor = NULL;
  msgbase_report *report = NULL, *none = NULL;
  msgbase_check_options small_check;
  msgbase_restore_options small_restore;
  msgbase_restore_figures restored;
  msgbase_purge_selection selection, nothing_chosen, small_selection;
  msgbase_purge_options dry_purge;
  msgbase_upkeep_figures figures, small_figures;
  msgbase_check_item item;
  msgbase_purged purged;
  msgbase_open_options open_small, open_bad_timeout;
  msgbase_post_options both_syncs;
  msgbase_status status;
  int bad = 0;
  size_t i;
  memset(&small_check, 0, sizeof small_check);
  /* Four bytes cannot hold the whole structure, so a call given this size has to refuse the
     options. */
  small_check.size = 4;
  memset(&small_restore, 0, sizeof small_restore);
  small_restore.size = 4;
  restored.size = sizeof restored;
  memset(&selection, 0, sizeof selection);
  selection.size = sizeof selection;
  selection.by_count = 1;
  selection.keep_newest = 1;
  /* A copy of the good selection with its only criterion switched off, so that nothing else can be
     the reason for the refusal. */
  nothing_chosen = selection;
  nothing_chosen.by_count = 0;
  small_selection = selection;
  small_selection.size = 8;
  memset(&dry_purge, 0, sizeof dry_purge);
  dry_purge.size = sizeof dry_purge;
  /* The purges tested for a bad selection run on the read-only base. As dry runs they need no
     write access, so they are expected to give MSGBASE_MISUSE for the selection and not
     MSGBASE_NOT_WRITABLE. */
  dry_purge.dry_run = 1;
  figures.size = sizeof figures;
  small_figures.size = 4;
  item.size = sizeof item;
  purged.size = sizeof purged;
  open_small.size = 4;
  open_bad_timeout.size = sizeof open_bad_timeout;
  open_bad_timeout.flags = MSGBASE_READ_ONLY;
  open_bad_timeout.timeout = -1;
  status.size = sizeof status;
  memset(&both_syncs, 0, sizeof both_syncs);
  both_syncs.size = sizeof both_syncs;
  /* Names and subject are valid on purpose: the only thing wrong with this post is the pair of
     contradicting sync flags it is sent with. */
  both_syncs.to = both_syncs.from = both_syncs.subject = "x";
  both_syncs.text_fd = -1;
  msgbase_open("/nonexistent/directory/BASE", MSGBASE_READ_ONLY, &failed);
  /* The cursor is opened only to be in the way: repair and restore must refuse a read-write handle
     that has one open. */
  if (msgbase_open(path, 0, &writable) != MSGBASE_OK ||
      msgbase_cursor_open(writable, &cursor) != MSGBASE_OK) {
    printf("no read-write base to misuse: %s\n", msgbase_errmsg(writable));
    return 1;
  }
  {
    /* The cases asking for item 0 and removed message 0 expect MSGBASE_NOT_FOUND. A check removes
       nothing, but it may find items, so the base given to this command must be one in which it
       finds none. */
    struct misuse_case cases[] = {
        {"msgbase_check(NULL)", msgbase_check(NULL, NULL, &none), MSGBASE_MISUSE},
        {"msgbase_check of a failed open", msgbase_check(failed, NULL, &none), MSGBASE_MISUSE},
        {"msgbase_check, options too small", msgbase_check(base, &small_check, &none),
         MSGBASE_MISUSE},
        {"msgbase_repair(NULL)", msgbase_repair(NULL, NULL, &none), MSGBASE_MISUSE},
        {"msgbase_repair of a read-only base", msgbase_repair(base, NULL, &none),
         MSGBASE_NOT_WRITABLE},
        {"msgbase_pack of a read-only base", msgbase_pack(base, NULL, &none), MSGBASE_NOT_WRITABLE},
        {"msgbase_purge of a read-only base", msgbase_purge(base, &selection, NULL, &none),
         MSGBASE_NOT_WRITABLE},
        {"msgbase_purge without a selection", msgbase_purge(base, NULL, &dry_purge, &none),
         MSGBASE_MISUSE},
        {"msgbase_purge, selection too small",
         msgbase_purge(base, &small_selection, &dry_purge, &none), MSGBASE_MISUSE},
        {"msgbase_purge selecting by neither age nor count",
         msgbase_purge(base, &nothing_chosen, &dry_purge, &none), MSGBASE_MISUSE},
        {"msgbase_backup without a destination", msgbase_backup(base, NULL, NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_backup onto the base itself", msgbase_backup(base, path, NULL, NULL),
         MSGBASE_MISUSE},
        {"msgbase_repair with a cursor open", msgbase_repair(writable, NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_backup_kept(NULL)", msgbase_backup_kept(NULL, "/tmp/", NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_backup_kept without a directory", msgbase_backup_kept(base, NULL, NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_backup_kept into \"\"", msgbase_backup_kept(base, "", NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_restore(NULL)", msgbase_restore(NULL, path, NULL, &none), MSGBASE_MISUSE},
        {"msgbase_restore without a copy", msgbase_restore(writable, NULL, NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_restore, options too small",
         msgbase_restore(writable, path, &small_restore, &none), MSGBASE_MISUSE},
        {"msgbase_restore of a read-only base", msgbase_restore(base, path, NULL, &none),
         MSGBASE_NOT_WRITABLE},
        {"msgbase_restore with a cursor open", msgbase_restore(writable, path, NULL, &none),
         MSGBASE_MISUSE},
        {"msgbase_report_restore_figures(NULL)", msgbase_report_restore_figures(NULL, &restored),
         MSGBASE_MISUSE},
        {"msgbase_check with the default options", msgbase_check(base, NULL, &report), MSGBASE_OK},
        {"msgbase_report_figures(NULL)", msgbase_report_figures(NULL, &figures), MSGBASE_MISUSE},
        {"msgbase_report_figures, size too small", msgbase_report_figures(report, &small_figures),
         MSGBASE_MISUSE},
        {"msgbase_report_figures without out", msgbase_report_figures(report, NULL),
         MSGBASE_MISUSE},
        {"msgbase_report_item(NULL)", msgbase_report_item(NULL, 0, &item), MSGBASE_MISUSE},
        {"msgbase_report_item past the last", msgbase_report_item(report, 0, &item),
         MSGBASE_NOT_FOUND},
        {"msgbase_report_removed past the last", msgbase_report_removed(report, 0, &purged),
         MSGBASE_NOT_FOUND},
        {"msgbase_open_with, options too small", msgbase_open_with(path, &open_small, &opened),
         MSGBASE_MISUSE},
        {"msgbase_post with both sync flags",
         msgbase_post_with(writable, &both_syncs, MSGBASE_SYNC | MSGBASE_NO_SYNC, NULL),
         MSGBASE_MISUSE},
    };
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      if (cases[i].got != cases[i].expected) {
        printf("%s gave %d, not %d\n", cases[i].call, cases[i].got, cases[i].expected);
        bad = 1;
      }
    }
  }
  /* All refused calls share this pointer, so a single test afterwards shows whether one of them
     handed out a report. */
  if (none != NULL) {
    printf("a refused upkeep call gave a report\n");
    bad = 1;
  }
  /* A refused open still has to give a handle, and its sentence must mention the size as the
     reason. */
  if (opened == NULL || strstr(msgbase_errmsg(opened), "size") == NULL) {
    printf("msgbase_open_with refused without a handle saying why\n");
    bad = 1;
  }
  msgbase_close(opened);
  /* Cleared so that the next open starts from NULL and the closed handle cannot be closed a second
     time. */
  opened = NULL;
  if (msgbase_open_with(path, &open_bad_timeout, &opened) != MSGBASE_MISUSE) {
    printf("msgbase_open_with took a time-out of -1\n");
    bad = 1;
  }
  msgbase_close(opened);
  /* These accessors return no code, so they answer a missing report or the unknown kind 99 with 0
     or NULL. A text that is known but has no content in a check's report is an empty string and
     not NULL. */
  if (msgbase_report_item_count(NULL) != 0 || msgbase_report_line_count(NULL, 0) != 0 ||
      msgbase_report_line(report, 99, 0) != NULL || msgbase_report_removed_count(NULL) != 0 ||
      msgbase_report_text(NULL, MSGBASE_TEXT_COPY) != NULL ||
      msgbase_report_text(report, 99) != NULL ||
      strcmp(msgbase_report_text(report, MSGBASE_TEXT_COPY), "") != 0) {
    printf("the report accessors gave something of nothing\n");
    bad = 1;
  }
  msgbase_report_free(report);
  /* Freeing a NULL report must be accepted, as upkeep() relies on it when an operation gave none. */
  msgbase_report_free(NULL);
  msgbase_cursor_close(cursor);
  msgbase_close(writable);
  msgbase_close(failed);
  return bad;
}

/* A read-write base with a cursor open refuses to be packed; with the
 * cursor closed (and no other handle on the base left) it packs, keeps
 * working, and takes a post not synced. */
static int rewrite_misuse(const char *path) {
  msgbase_base *writable = open_or_exit(path, 0);
  msgbase_cursor *cursor = NULL;
  msgbase_post_options unsynced_post;
  msgbase_status status;
  int bad = 0;
  size_t i;
  memset(&unsynced_post, 0, sizeof unsynced_post);
  unsynced_post.size = sizeof unsynced_post;
  unsynced_post.to = unsynced_post.from = unsynced_post.subject = "x";
  unsynced_post.text_fd = -1;
  status.size = sizeof status;
  if (msgbase_cursor_open(writable, &cursor) != MSGBASE_OK) return 1;
  /* Neither options nor a place for the report are given: both may be NULL, and the open cursor is
     to be the only reason for the refusal. */
  if (msgbase_pack(writable, NULL, NULL) != MSGBASE_MISUSE) {
    printf("msgbase_pack with a cursor open did not refuse\n");
    bad = 1;
  }
  msgbase_cursor_close(cursor);
  {
    struct misuse_case after[] = {
        {"msgbase_pack with the cursor closed", msgbase_pack(writable, NULL, NULL), MSGBASE_OK},
        {"msgbase_read_status after a pack", msgbase_read_status(writable, &status), MSGBASE_OK},
        {"msgbase_post_with MSGBASE_NO_SYNC",
         msgbase_post_with(writable, &unsynced_post, MSGBASE_NO_SYNC, NULL), MSGBASE_OK},
    };
    for (i = 0; i < sizeof after / sizeof after[0]; ++i) {
      if (after[i].got != after[i].expected) {
        printf("%s gave %d, not %d: %s\n", after[i].call, after[i].got, after[i].expected,
               msgbase_errmsg(writable));
        bad = 1;
      }
    }
  }
  msgbase_close(writable);
  return bad;
}

/* Works through a fixed order: wrong calls on open handles, the upkeep calls, the base closed
   under its cursor and message, and last the pack, which wants no other handle left. Prints a line
   for each expectation not met and returns 0 only when there was none. */
static int misuse(const char *path) {
  msgbase_base *base = open_or_exit(path, MSGBASE_READ_ONLY);
  msgbase_base *failed = NULL, *nothing = NULL;
  msgbase_cursor *nothing_cursor = NULL;
  msgbase_message *nothing_message = NULL;
  msgbase_cursor *cursor = NULL;
  msgbase_message *message = NULL;
  msgbase_header header, small;
  msgbase_status status;
  msgbase_post_options options;
  msgbase_field field;
  char buffer[8];
  /* A value no read into the 8-byte buffer could give, so the test below can see that a failed
     read really sets it to 0. */
  size_t got = 99;
  int bad = 0;
  size_t i;
  header.size = sizeof header;
  small.size = 4;
  status.size = sizeof status;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.to = "A";
  options.from = "B";
  options.subject = "C";
  options.text_fd = -1;
  msgbase_open("/nonexistent/directory/BASE", MSGBASE_READ_ONLY, &failed);
  if (failed == NULL || strstr(msgbase_errmsg(failed), "/nonexistent/directory/BASE") == NULL) {
    printf("a failed open gives no handle with its sentence\n");
    bad = 1;
  }
  /* The base must hold a message with number 1. Without it or a cursor the cases below would have
     nothing to work on, so the command gives up here. */
  if (msgbase_cursor_open(base, &cursor) != MSGBASE_OK ||
      msgbase_message_open(base, 1, &message) != MSGBASE_OK) {
    printf("no cursor or message to misuse: %s\n", msgbase_errmsg(base));
    return 1;
  }
  {
    /* The `nothing` pointers are the outputs of calls that must fail and are tested for NULL
       later. The last two cases are a text of 10 characters for 8 bytes of room, and the three
       UTF-8 bytes of the euro sign, which code page 437 does not have. */
    struct misuse_case cases[] = {
        {"msgbase_open without out", msgbase_open(path, 0, NULL), MSGBASE_MISUSE},
        {"msgbase_open without path", msgbase_open(NULL, 0, &nothing), MSGBASE_MISUSE},
        {"msgbase_read_status of a failed open", msgbase_read_status(failed, &status),
         MSGBASE_MISUSE},
        {"msgbase_cursor_open of a failed open", msgbase_cursor_open(failed, &nothing_cursor),
         MSGBASE_MISUSE},
        {"msgbase_read_status(NULL)", msgbase_read_status(NULL, &status), MSGBASE_MISUSE},
        {"msgbase_read_status without out", msgbase_read_status(base, NULL), MSGBASE_MISUSE},
        {"msgbase_set_timeout(NULL)", msgbase_set_timeout(NULL, 1), MSGBASE_MISUSE},
        {"msgbase_set_timeout(-1)", msgbase_set_timeout(base, -1), MSGBASE_MISUSE},
        {"msgbase_cursor_open(NULL)", msgbase_cursor_open(NULL, &nothing_cursor), MSGBASE_MISUSE},
        {"msgbase_cursor_next(NULL)", msgbase_cursor_next(NULL, &header), MSGBASE_MISUSE},
        {"msgbase_cursor_next, size too small", msgbase_cursor_next(cursor, &small),
         MSGBASE_MISUSE},
        {"msgbase_message_open(NULL)", msgbase_message_open(NULL, 1, &nothing_message),
         MSGBASE_MISUSE},
        {"msgbase_message_open of number 0", msgbase_message_open(base, 0, &nothing_message),
         MSGBASE_NOT_FOUND},
        {"msgbase_message_header(NULL)", msgbase_message_header(NULL, &header), MSGBASE_MISUSE},
        {"msgbase_message_field(NULL)", msgbase_message_field(NULL, 0, &field), MSGBASE_MISUSE},
        {"msgbase_message_read_text(NULL)", msgbase_message_read_text(NULL, buffer, 8, &got),
         MSGBASE_MISUSE},
        {"msgbase_post(NULL)", msgbase_post(NULL, &options, NULL), MSGBASE_MISUSE},
        {"msgbase_post without options", msgbase_post(base, NULL, NULL), MSGBASE_MISUSE},
        {"msgbase_post to a read-only base", msgbase_post(base, &options, NULL),
         MSGBASE_NOT_WRITABLE},
        {"msgbase_cp437_to_utf8 of NULL", msgbase_cp437_to_utf8(NULL, 3, buffer, 8, NULL),
         MSGBASE_MISUSE},
        {"msgbase_utf8_to_cp437, buffer too small",
         msgbase_utf8_to_cp437("abcdefghij", 10, buffer, 8, NULL), MSGBASE_BUFFER_TOO_SMALL},
        {"msgbase_utf8_to_cp437 of a character without a form",
         msgbase_utf8_to_cp437("\xe2\x82\xac", 3, buffer, 8, NULL), MSGBASE_BAD_TEXT},
    };
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      if (cases[i].got != cases[i].expected) {
        printf("%s gave %d, not %d\n", cases[i].call, cases[i].got, cases[i].expected);
        bad = 1;
      }
    }
  }
  /* This has to run while `base` is still open, because it makes its read-only cases with that
     handle. */
  if (upkeep_misuse(path, base) != 0) bad = 1;
  /* The base closed under its cursor and message: both refuse from then on. */
  msgbase_close(base);
  {
    struct misuse_case after[] = {
        {"msgbase_cursor_next after the base closed", msgbase_cursor_next(cursor, &header),
         MSGBASE_MISUSE},
        {"msgbase_message_header after the base closed", msgbase_message_header(message, &header),
         MSGBASE_MISUSE},
        {"msgbase_message_read_text after the base closed",
         msgbase_message_read_text(message, buffer, 8, &got), MSGBASE_MISUSE},
    };
    for (i = 0; i < sizeof after / sizeof after[0]; ++i) {
      if (after[i].got != after[i].expected) {
        printf("%s gave %d, not %d\n", after[i].call, after[i].got, after[i].expected);
        bad = 1;
      }
    }
  }
  /* The count has no way to return a code, so 0 is how it refuses once the base is gone. */
  if (msgbase_message_field_count(message) != 0) {
    printf("msgbase_message_field_count after the base closed is not 0\n");
    bad = 1;
  }
  if (got != 0) {
    printf("msgbase_message_read_text that failed left *got at %lu\n", (unsigned long)got);
    bad = 1;
  }
  if (nothing != NULL || nothing_cursor != NULL || nothing_message != NULL) {
    printf("a refused call gave a handle\n");
    bad = 1;
  }
  /* A code the library does not know must not borrow the sentence for an internal error, and
     msgbase_errmsg must give some text even without a base, as callers print its result directly. */
  if (strcmp(msgbase_strerror(12345), msgbase_strerror(MSGBASE_INTERNAL)) == 0 ||
      msgbase_errmsg(NULL) == NULL) {
    printf("an unknown code or a NULL base has no sentence of its own\n");
    bad = 1;
  }
  msgbase_cursor_close(cursor);
  msgbase_message_close(message);
  msgbase_close(failed);
  /* The three closing calls must accept NULL, so that cleaning up needs no tests. */
  msgbase_cursor_close(NULL);
  msgbase_message_close(NULL);
  msgbase_close(NULL);
  /* The rewrite comes first in the expression, so it runs even when an earlier check failed. It
     comes after all the closes because the pack needs the base without other handles. */
  return rewrite_misuse(path) != 0 || bad;
}

/* Chooses the command by name and number of arguments and passes on the arguments after it. A
   known command with the wrong number of arguments matches nothing and ends at the usage text. */
int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "list") == 0) return list(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "read") == 0) return read_messages(argv[2], argc - 3, argv + 3);
  if (argc == 4 && strcmp(argv[1], "open") == 0) return open_only(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "open-with") == 0) return open_with(argv[2], argv[3], argv[4]);
  /* Whatever follows BASE turns on the force flag; the word itself is not compared. */
  if (argc >= 3 && strcmp(argv[1], "create") == 0) return create(argv[2], argc > 3);
  if (argc >= 9 && strcmp(argv[1], "post") == 0) return post(0, argc - 2, argv + 2);
  /* Exactly nine arguments: the program, the command and the seven that post() needs. Unlike
     "post", this form takes no placeholders or extra fields. */
  if (argc == 9 && strcmp(argv[1], "post-fd") == 0) return post(1, argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], "misuse") == 0) return misuse(argv[2]);
  if (argc >= 4 && (strcmp(argv[1], "backup") == 0 || strcmp(argv[1], "backup-kept") == 0 ||
                    strcmp(argv[1], "restore") == 0)) {
    return upkeep(argv[1], argv[2], argv[3], argc - 4, argv + 4);
  }
  if (argc >= 3 && (strcmp(argv[1], "check") == 0 || strcmp(argv[1], "info") == 0 ||
                    strcmp(argv[1], "repair") == 0 || strcmp(argv[1], "purge") == 0 ||
                    strcmp(argv[1], "pack") == 0)) {
    return upkeep(argv[1], argv[2], NULL, argc - 3, argv + 3);
  }
  /* printf returns a negative number on failure, so the comparison gives the status directly: 0
     when the version was written and 1 when not. */
  if (argc == 2 && strcmp(argv[1], "version") == 0) return printf("%s\n", msgbase_version()) < 0;
  fprintf(
      stderr,
      "usage: capi_probe list|read|open|create|post|post-fd|misuse|check|info|repair|purge|pack "
      "BASE ... | backup BASE DEST ... | backup-kept BASE DIR ... | restore BASE COPY ... | "
      "version\n");
  /* A status of its own for wrong usage, apart from the 1 and 3 of commands that ran; cp437() also
     exits with it for a text it cannot convert. */
  return 2;
}
