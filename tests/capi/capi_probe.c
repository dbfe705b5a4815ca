/* A C99 program over the C interface alone, driven by tests/capi_test.cpp:
 *
 *   capi_probe list BASE            the base as `mbtool list BASE --json` gives it
 *   capi_probe read BASE N...       the messages as `mbtool read BASE N... --json`
 *   capi_probe open BASE ro|rw      the code of msgbase_open and its sentence
 *   capi_probe create BASE [force]  msgbase_create with limits 1,2,3
 *   capi_probe post BASE TO TO_NUMBER FROM FROM_NUMBER SUBJECT TEXT [NAME VALUE | +TYPE=DATA
 *                                   | +TYPE*LENGTH]...
 *   capi_probe post-fd BASE TO TO_NUMBER FROM FROM_NUMBER SUBJECT FILE
 *                                   post as `mbtool post` does (texts in UTF-8)
 *   capi_probe misuse BASE          calls made wrongly: each must give its code
 *   capi_probe version              msgbase_version()
 *
 * Failures go to standard error as the sentence msgbase_errmsg gives; the
 * exit status is 0, 1 when the base could not be opened (or a call failed),
 * 3 when a message could not be listed or read, as mbtool's. It is also
 * compiled as C++ together with the C++ headers (capi_probe_cxx). */
#include <fcntl.h>
#include <msgbase.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Prints `length` bytes of code page 437 text as a JSON string in UTF-8. */
static void print_string(const char *bytes, size_t length) {
  size_t needed = 0;
  char *utf8;
  size_t i;
  msgbase_cp437_to_utf8(bytes, length, NULL, 0, &needed);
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

static msgbase_base *open_or_exit(const char *path, unsigned flags) {
  msgbase_base *base = NULL;
  if (msgbase_open(path, flags, &base) != MSGBASE_OK) {
    fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
    msgbase_close(base);
    exit(1);
  }
  return base;
}

static int list(const char *path) {
  msgbase_base *base = open_or_exit(path, MSGBASE_READ_ONLY);
  msgbase_status status;
  msgbase_cursor *cursor = NULL;
  msgbase_header header;
  int code, result = 0, first = 1;
  status.size = sizeof status;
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
  while ((code = msgbase_cursor_next(cursor, &header)) != MSGBASE_END) {
    if (code == MSGBASE_DAMAGED && strncmp(msgbase_errmsg(base), "the status of ", 14) == 0) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      result = 3;
      continue;
    }
    printf("%s\n{", first ? "" : ",");
    first = 0;
    if (code == MSGBASE_OK) {
      print_header(&header);
    } else {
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
  size_t size = 0, got = 0, capacity = 64;
  int code;
  *text = (char *)malloc(capacity);
  while (*text != NULL) {
    if (size + 7 > capacity) {
      char *bigger = (char *)realloc(*text, capacity * 2);
      if (bigger == NULL) break;
      *text = bigger;
      capacity *= 2;
    }
    code = msgbase_message_read_text(message, *text + size, 7, &got);
    size += got;
    *length = size;
    if (code != MSGBASE_OK) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      return 3;
    }
    if (got == 0) return 0;
  }
  fprintf(stderr, "capi_probe: out of memory\n");
  exit(1);
}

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
    if (msgbase_message_open(base, (uint32_t)strtoul(numbers[i], NULL, 10), &message) !=
        MSGBASE_OK) {
      fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
      result = 3;
      continue;
    }
    header.size = sizeof header;
    msgbase_message_header(message, &header);
    if (whole_text(base, message, &text, &length) != 0) result = 3;
    printf("%s\n{", first ? "" : ",");
    first = 0;
    print_header(&header);
    printf(", \"fields\": [");
    for (f = 0; f < msgbase_message_field_count(message); ++f) {
      msgbase_message_field(message, f, &field);
      printf("%s{\"type\": %u, \"data\": ", f == 0 ? "" : ", ", field.type);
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

static int open_only(const char *path, const char *mode) {
  msgbase_base *base = NULL;
  const int code = msgbase_open(path, strcmp(mode, "ro") == 0 ? MSGBASE_READ_ONLY : 0, &base);
  printf("%d\n%s\n", code, msgbase_errmsg(base));
  msgbase_close(base);
  return 0;
}

static int create(const char *path, int force) {
  msgbase_base *base = NULL;
  msgbase_create_options options;
  int code;
  options.size = sizeof options;
  options.limit1 = 1;
  options.limit2 = 2;
  options.limit3 = 3;
  code = msgbase_create(path, &options, force ? MSGBASE_FORCE : 0, &base);
  if (code != MSGBASE_OK) fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
  msgbase_close(base);
  return code == MSGBASE_OK ? 0 : 1;
}

/* `utf8` in code page 437, NUL-terminated (malloc'ed), or exit. */
static char *cp437(const char *utf8) {
  size_t needed = 0;
  char *out;
  if (msgbase_utf8_to_cp437(utf8, strlen(utf8), NULL, 0, &needed) == MSGBASE_BAD_TEXT) {
    fprintf(stderr, "capi_probe: %s: %s\n", utf8, msgbase_strerror(MSGBASE_BAD_TEXT));
    exit(2);
  }
  out = (char *)malloc(needed + 1);
  if (out == NULL || msgbase_utf8_to_cp437(utf8, strlen(utf8), out, needed + 1, NULL) != 0) exit(1);
  return out;
}

static int post(int from_file, int argc, char **argv) {
  msgbase_base *base = open_or_exit(argv[0], 0);
  msgbase_post_options options;
  msgbase_placeholder placeholders[4];
  msgbase_field extra[4];
  char *long_data[4] = {NULL, NULL, NULL, NULL};
  uint32_t number = 0;
  int code, i, fd = -1;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.to = cp437(argv[1]);
  options.to_number = (uint32_t)strtoul(argv[2], NULL, 10);
  options.from = cp437(argv[3]);
  options.from_number = (uint32_t)strtoul(argv[4], NULL, 10);
  options.subject = cp437(argv[5]);
  options.text_fd = -1;
  if (from_file) {
    fd = open(argv[6], O_RDONLY);
    options.text_fd = fd;
  } else {
    options.text = argv[6];
    options.text_length = strlen(argv[6]);
  }
  for (i = 7; i < argc; ++i) {
    if (argv[i][0] == '+' && options.extra_field_count < 4) {
      /* +TYPE=DATA, or +TYPE*COUNT: COUNT bytes 'x' */
      char *end = NULL;
      msgbase_field *field = &extra[options.extra_field_count++];
      field->type = (uint16_t)strtoul(argv[i] + 1, &end, 10);
      if (*end == '*') {
        field->length = strtoul(end + 1, NULL, 10);
        char *bytes = (char *)malloc(field->length + 1);
        if (bytes == NULL) return 1;
        memset(bytes, 'x', field->length);
        field->data = long_data[options.extra_field_count - 1] = bytes;
      } else {
        field->data = end + 1;
        field->length = strlen(end + 1);
      }
    } else if (i + 1 < argc && options.placeholder_count < 4) {
      placeholders[options.placeholder_count].name = cp437(argv[i]);
      placeholders[options.placeholder_count].value = cp437(argv[i + 1]);
      ++options.placeholder_count;
      ++i;
    }
  }
  options.placeholders = placeholders;
  options.extra_fields = extra;
  code = msgbase_post(base, &options, &number);
  if (code == MSGBASE_OK) {
    printf("%lu\n", (unsigned long)number);
  } else {
    fprintf(stderr, "capi_probe: %s\n", msgbase_errmsg(base));
  }
  if (fd >= 0) close(fd);
  for (i = 0; i < 4; ++i) free(long_data[i]);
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

/* One call made wrongly and the code it must give. */
struct misuse_case {
  const char *call;
  int got;
  int expected;
};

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
  if (msgbase_cursor_open(base, &cursor) != MSGBASE_OK ||
      msgbase_message_open(base, 1, &message) != MSGBASE_OK) {
    printf("no cursor or message to misuse: %s\n", msgbase_errmsg(base));
    return 1;
  }
  {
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
  if (strcmp(msgbase_strerror(12345), msgbase_strerror(MSGBASE_INTERNAL)) == 0 ||
      msgbase_errmsg(NULL) == NULL) {
    printf("an unknown code or a NULL base has no sentence of its own\n");
    bad = 1;
  }
  msgbase_cursor_close(cursor);
  msgbase_message_close(message);
  msgbase_close(failed);
  msgbase_cursor_close(NULL);
  msgbase_message_close(NULL);
  msgbase_close(NULL);
  return bad;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "list") == 0) return list(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "read") == 0) return read_messages(argv[2], argc - 3, argv + 3);
  if (argc == 4 && strcmp(argv[1], "open") == 0) return open_only(argv[2], argv[3]);
  if (argc >= 3 && strcmp(argv[1], "create") == 0) return create(argv[2], argc > 3);
  if (argc >= 9 && strcmp(argv[1], "post") == 0) return post(0, argc - 2, argv + 2);
  if (argc == 9 && strcmp(argv[1], "post-fd") == 0) return post(1, argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], "misuse") == 0) return misuse(argv[2]);
  if (argc == 2 && strcmp(argv[1], "version") == 0) return printf("%s\n", msgbase_version()) < 0;
  fprintf(stderr,
          "usage: capi_probe list|read|open|create|post|post-fd|misuse BASE ... | version\n");
  return 2;
}
