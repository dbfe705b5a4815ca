// The base and the notifier on a shared host: links planted where the
// programs write are refused without touching what they point to, links the
// sysop made (directories, files only read) still work, and base files made
// beside an existing P.SHD take its mode and owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "notifier/user_builder.h"
#include "platform/file.h"
#include "tests/support/base_builder.h"
#include "tests/support/config_file.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::base_file;
using testing_support::file_exists;
using testing_support::read_text;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_text;

// Sets the process's umask while alive.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// ------------------------------------------------------------ a BBS directory

// A user record whose expiry lies `days` from today at noon.
std::string user_due_in(const std::string& alias, int days) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return notifier::UserRecordBuilder('.')
      .alias(alias)
      .real_name(alias)
      .expiry(static_cast<uint32_t>(mktime(&tm)))
      .flags(0)
      .str();
}

// The configuration: 7 days ahead, the base in `mail_dir`.
std::string config_text(const std::string& mail_dir) {
  testing_support::ConfigValues values;
  values.mail_dir = mail_dir;
  return testing_support::config_text(values);
}

uint32_t message_count(const std::string& shd);

// A run directory holding the job, two users due in 7 days and an empty
// base MAIL; `outside` holds the files links may point to.
struct Bbs {
  TempDir run;
  TempDir outside;

  Bbs() {
    write_text(run.file("DUNMRK.CFG"), config_text("."));
    write_text(run.file("USER.DAT"), user_due_in("One", 7) + user_due_in("Two", 7));
    write_text(run.file("NOTICE.TXT"), "Please renew your account.\r\n");
    testing_support::build_base(run.file("MAIL"), testing_support::BaseShape{});
  }
  std::string secret() const { return outside.file("secret"); }
  std::string nowhere() const { return outside.file("nowhere"); }
  // Messages the base counts (message_count of the status).
  uint32_t messages() const { return message_count(run.file("MAIL.SHD")); }
};

uint32_t message_count(const std::string& shd) {
  const testing_support::Bytes b = testing_support::read_file(shd);
  if (b.size() < 32) return 0;
  return b[12] | (b[13] << 8) | (b[14] << 16) | (uint32_t{b[15]} << 24);
}

void link_to(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Moves `name` of the run directory to the outside one and leaves a link to
// it in its place.
void replace_by_link(Bbs& bbs, const std::string& name) {
  const std::string moved = bbs.outside.file(name);
  ASSERT_EQ(::rename(bbs.run.file(name).c_str(), moved.c_str()), 0);
  link_to(moved, bbs.run.file(name));
}

RunResult run_notifier(const Bbs& bbs) {
  return testing_support::run_program({DUNMARK_BIN}, bbs.run.path(), {"TZ=UTC"});
}

TEST(SharedHost, LinksPlantedWhereTheNotifierWritesAreRefused) {
  const std::string secret_bytes = "root's own data\n\x01\x02";
  const struct {
    const char* name;
    std::function<void(Bbs&)> plant;
    int status;
    std::string line;  // expected on the console (once per notice for base files)
    bool per_notice;
  } cases[] = {
      {"lower-case MAIL.SDA, found by the case-insensitive lookup",
       [](Bbs& b) {
         std::remove(b.run.file("MAIL.SDA").c_str());
         link_to(b.secret(), b.run.file("mail.sda"));
       },
       3, "can't open ./MAIL.SDA: is a symbolic link", true},
      {"MAIL.SDT",
       [](Bbs& b) {
         std::remove(b.run.file("MAIL.SDT").c_str());
         link_to(b.secret(), b.run.file("MAIL.SDT"));
       },
       3, "can't open ./MAIL.SDT: is a symbolic link", true},
      {"MAIL.SHD",
       [](Bbs& b) {
         std::remove(b.run.file("MAIL.SHD").c_str());
         link_to(b.secret(), b.run.file("MAIL.SHD"));
       },
       3, "can't open ./MAIL.SHD: is a symbolic link", true},
      {"dangling MAIL.SHA",
       [](Bbs& b) {
         std::remove(b.run.file("MAIL.SHA").c_str());
         link_to(b.nowhere(), b.run.file("MAIL.SHA"));
       },
       3, "can't open ./MAIL.SHA: is a symbolic link", true},
      {"dangling lower-case mail.sid",
       [](Bbs& b) {
         std::remove(b.run.file("MAIL.SID").c_str());
         link_to(b.nowhere(), b.run.file("mail.sid"));
       },
       3, "can't open ./MAIL.SID: is a symbolic link", true},
      {"DUNMRK.SSS", [](Bbs& b) { link_to(b.secret(), b.run.file("DUNMRK.SSS")); }, 1,
       "Error opening DUNMRK.SSS for write: is a symbolic link", false},
      {"dangling DUNMRK.SSS", [](Bbs& b) { link_to(b.nowhere(), b.run.file("dunmrk.sss")); }, 1,
       "Error opening DUNMRK.SSS for write: is a symbolic link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bbs bbs;
    write_text(bbs.secret(), secret_bytes);
    ASSERT_EQ(::chmod(bbs.secret().c_str(), 0600), 0);
    c.plant(bbs);
    const RunResult r = run_notifier(bbs);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(read_text(bbs.secret()), secret_bytes);
    EXPECT_FALSE(file_exists(bbs.nowhere()));
    if (c.per_notice) {
      // The run goes on from one failed delivery to the next and to the end.
      for (const char* user : {"1", "2"}) {
        EXPECT_NE(r.out.find(std::string("Notice to user ") + user + " not delivered: " + c.line +
                             "\r\n"),
                  std::string::npos)
            << r.out;
      }
      EXPECT_NE(r.out.find("\nDone.\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
      EXPECT_EQ(bbs.messages(), 0u);
    }
  }
}

TEST(SharedHost, LinksTheSysopMadeToDirectoriesAndInputsAreFollowed) {
  const struct {
    const char* name;
    std::function<void(Bbs&)> arrange;
  } cases[] = {
      {"mail directory",
       [](Bbs& b) {
         ASSERT_EQ(::mkdir(b.outside.file("mail").c_str(), 0755), 0);
         for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
           const std::string name = std::string("MAIL.") + ext;
           ASSERT_EQ(::rename(b.run.file(name).c_str(), b.outside.file("mail/" + name).c_str()), 0);
         }
         link_to(b.outside.file("mail"), b.run.file("maildir"));
         write_text(b.run.file("DUNMRK.CFG"), config_text("maildir"));
       }},
      {"configuration", [](Bbs& b) { replace_by_link(b, "DUNMRK.CFG"); }},
      {"user file", [](Bbs& b) { replace_by_link(b, "USER.DAT"); }},
      {"notice text", [](Bbs& b) { replace_by_link(b, "NOTICE.TXT"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bbs bbs;
    c.arrange(bbs);
    const RunResult r = run_notifier(bbs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string shd = file_exists(bbs.run.file("MAIL.SHD"))
                                ? bbs.run.file("MAIL.SHD")
                                : bbs.outside.file("mail/MAIL.SHD");
    EXPECT_EQ(message_count(shd), 3u) << "two notices and the report";
  }
}

// ------------------------------------------------------- owner and mode

struct Identity {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& id) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(id.mode));
  return out << id.uid << ":" << id.gid << " " << mode;
}

Identity identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// What the library does that creates base files: a post recreates the
// tables a base creation removed, base_open the main files, the history
// its own.
TEST(SharedHost, BaseFilesMadeBesideTheHeaderFileTakeItsModeAndOwner) {
  Umask umask(022);  // the process's own: would give 0644
  const bool root = ::geteuid() == 0;
  // The base's account as a root run finds it (numeric ids need no account).
  const Identity base_owner{root ? uid_t{4321} : ::geteuid(), root ? gid_t{4322} : ::getegid(),
                            0664};
  const struct {
    const char* name;
    std::vector<std::string> removed;
    std::function<bool(const std::string&)> act;
  } cases[] = {
      {"tables recreated by a post",
       {"SDA", "SHA"},
       [](const std::string& base) {
         TempDir scratch;
         write_text(scratch.file("body"), "text");
         platform::Result why;
         const int fd =
             platform::open_shared(scratch.file("body"), platform::Access::read_only,
                                   platform::Share::deny_none, platform::Create::no, &why);
         msgbase::TextMessage message;
         message.to = message.from = message.subject = "x";
         const bool ok = msgbase::post_text_message(base, message, fd, 1).ok();
         platform::close_fd(fd);
         return ok;
       }},
      {"main files recreated by an open",
       {"SDT", "SID"},
       [](const std::string& base) {
         msgbase::OpenBase b;
         b.path = base;
         msgbase::ScopedBase guard(b);
         return msgbase::base_open(b, 1) == msgbase::OPEN_OK;
       }},
      {"history made by its first value",
       {"SCH"},
       [](const std::string& base) {
         msgbase::OpenBase b;
         b.path = base;
         return msgbase::crc_history_add(b, 8, 0x1234, 1) == msgbase::HISTORY_RECORDED;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.file("MAIL");
    testing_support::build_base(base, testing_support::BaseShape{});
    for (const char* ext : {"SHD", "SDT", "SID", "SDA", "SHA"}) {
      const std::string file = base_file(base, ext);
      ASSERT_EQ(::chmod(file.c_str(), base_owner.mode), 0);
      ASSERT_EQ(::chown(file.c_str(), base_owner.uid, base_owner.gid), 0);
    }
    for (const std::string& ext : c.removed) std::remove(base_file(base, ext).c_str());
    ASSERT_TRUE(c.act(base));
    for (const std::string& ext : c.removed) {
      EXPECT_EQ(identity_of(base_file(base, ext)), base_owner) << ext;
    }
  }
}

}  // namespace
