/* Lists a message base through the C interface: one line per message. */
#include <msgbase.h>
#include <stdio.h>

int main(int argc, char **argv) {
  msgbase_base *base = NULL;
  msgbase_cursor *cursor = NULL;
  msgbase_header h;
  int code, status = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: list BASE\n");
    return 2;
  }
  /* The cursor is opened only once the base is open; a failure of either ends with status 1, while
     wrong usage gives 2. */
  if (msgbase_open(argv[1], MSGBASE_READ_ONLY, &base) != MSGBASE_OK ||
      msgbase_cursor_open(base, &cursor) != MSGBASE_OK) {
    fprintf(stderr, "list: %s\n", msgbase_errmsg(base));
    msgbase_close(base);
    return 1;
  }
  h.size = sizeof h;
  /* Only MSGBASE_END ends the loop: any other code is reported, sets the exit status to 1 and the
     listing goes on. */
  while ((code = msgbase_cursor_next(cursor, &h)) != MSGBASE_END) {
    if (code == MSGBASE_OK) {
      printf("%lu %s -> %s: %s\n", (unsigned long)h.number, h.from.bytes, h.to.bytes,
             h.subject.bytes);
    } else {
      fprintf(stderr, "list: %s\n", msgbase_errmsg(base));
      status = 1;
    }
  }
  msgbase_cursor_close(cursor);
  msgbase_close(base);
  return status;
}
