// Drives the library's upkeep operations on a base of its own: creates BASE
// with three messages, checks it (the items), backs it up to DEST with a
// progress callback, then starts a pack whose callback asks to stop at
// once, and checks that the base is as sound as before and still holds its
// three messages. Prints one line, "upkeep: sound" when all went as it
// should, else what did not.
#include "msgbase/upkeep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"

namespace {

struct Calls {
  int count = 0;
  bool stop = false;
};

int count_calls(const msgbase::UpkeepProgress* progress, void* user) {
  Calls& calls = *static_cast<Calls*>(user);
  ++calls.count;
  if (progress->done > progress->total) std::printf("upkeep: progress past its total\n");
  return calls.stop ? 1 : 0;
}

bool fail(const std::string& what) {
  std::printf("upkeep: %s\n", what.c_str());
  return false;
}

bool make_base(const char* path, const char* body_file) {
  msgbase::OpenBase base;
  base.path = path;
  if (msgbase::base_open(base, 5) != msgbase::OPEN_OK ||
      msgbase::base_create(base, 0, 0, 0, 5) != msgbase::CREATE_OK) {
    return fail(msgbase::describe(base.failure));
  }
  msgbase::base_close(base);
  for (int i = 0; i < 3; ++i) {
    msgbase::TextMessage message;
    message.to = "A User";
    message.to_key = 2;
    message.from = "Sysop";
    message.from_key = 1;
    message.subject = "Notice";
    const int body = open(body_file, O_RDONLY | O_CLOEXEC);
    if (body < 0) return fail(std::string("can't open ") + body_file);
    const msgbase::PostResult posted = msgbase::post_text_message(path, message, body, 5);
    close(body);
    if (!posted.ok()) return fail(msgbase::describe(posted.failure));
  }
  return true;
}

// The check's items: none expected.
bool sound(const char* path, uint32_t messages) {
  msgbase::CheckResult checked;
  if (msgbase::check_base(path, msgbase::CheckOptions(), checked) != msgbase::UPKEEP_OK) {
    return fail("can't check: " + msgbase::describe(checked.failure));
  }
  if (!checked.items.empty()) {
    const msgbase::CheckItem& item = checked.items.front();
    return fail("check item " + std::to_string(item.code) + ": " + item.sentence);
  }
  if (checked.messages != messages) {
    return fail("the check counts " + std::to_string(checked.messages) + " messages");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: upkeep BASE DEST BODYFILE\n");
    return 2;
  }
  if (!make_base(argv[1], argv[3]) || !sound(argv[1], 3)) return 1;

  Calls backup_calls;
  msgbase::BackupOptions backup;
  backup.progress = count_calls;
  backup.user = &backup_calls;
  msgbase::BackupResult copied;
  if (msgbase::backup_base(argv[1], argv[2], backup, copied) != msgbase::UPKEEP_OK) {
    fail("can't back up: " + msgbase::describe(copied.failure));
    return 1;
  }
  if (copied.messages != 3 || backup_calls.count == 0) {
    fail("the backup copied " + std::to_string(copied.messages) + " messages, " +
         std::to_string(backup_calls.count) + " progress calls");
    return 1;
  }
  if (!sound(argv[2], 3)) return 1;

  Calls pack_calls;
  pack_calls.stop = true;
  msgbase::PackOptions pack;
  pack.idle = true;
  pack.progress = count_calls;
  pack.user = &pack_calls;
  msgbase::PackResult packed;
  if (msgbase::pack_base(argv[1], pack, packed) != msgbase::UPKEEP_STOPPED ||
      pack_calls.count != 1) {
    fail("the pack did not stop when asked");
    return 1;
  }
  if (!sound(argv[1], 3)) return 1;
  std::printf("upkeep: sound\n");
  return 0;
}
