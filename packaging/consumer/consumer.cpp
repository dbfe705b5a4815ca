// Creates a message base at the path given, posts one message into it and
// prints the base's message count: "messages: 1" when all went well.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"

int main(int argc, char** argv) {
  // argc counts the program's own name, so 3 means both BASE and BODYFILE were given. Wrong usage
  // exits with 2, later failures with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer BASE BODYFILE\n");
    return 2;
  }
  msgbase::OpenBase base;
  base.path = argv[1];
  if (msgbase::base_open(base, 5) != msgbase::OPEN_OK) {
    std::fprintf(stderr, "consumer: %s\n", msgbase::describe(base.failure).c_str());
    return 1;
  }
  if (msgbase::base_create(base, 0, 0, 0, 5) != msgbase::CREATE_OK) {
    std::fprintf(stderr, "consumer: %s\n", msgbase::describe(base.failure).c_str());
    return 1;
  }
  // Closed before posting, since post_text_message is given the path and not this open base.
  msgbase::base_close(base);

  msgbase::TextMessage message;
  message.to = "A User";
  message.to_key = 2;
  message.from = "Sysop";
  message.from_key = 1;
  message.subject = "Hello from a program of your own";
  // Opened only after the base has been created, so an unreadable body file ends the program with
  // the new base already in place.
  const int body = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (body < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const msgbase::PostResult posted = msgbase::post_text_message(argv[1], message, body, 5);
  // Closed before the result is tested, so the success and failure paths both release it.
  close(body);
  if (!posted.ok()) {
    std::fprintf(stderr, "consumer: %s\n", msgbase::describe(posted.failure).c_str());
    return 1;
  }

  msgbase::OpenBase again;
  again.path = argv[1];
  msgbase::BaseStatus status;
  // The status is read only when the open succeeded; either failure is described from
  // `again.failure`.
  if (msgbase::base_open(again, 5) != msgbase::OPEN_OK ||
      msgbase::base_read_status(again, status) != msgbase::STATUS_OK) {
    std::fprintf(stderr, "consumer: %s\n", msgbase::describe(again.failure).c_str());
    return 1;
  }
  msgbase::base_close(again);
  std::printf("messages: %u\n", static_cast<unsigned>(status.message_count));
  return 0;
}
