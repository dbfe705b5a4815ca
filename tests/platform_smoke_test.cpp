/*
 * Writes two lines through a 16-byte text-mode stream on a newly created file, then reads the file
 * back after close to see that LF was stored as CR LF.
 */
#include <gtest/gtest.h>
#include "platform/stream.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"
TEST(PlatformSmoke, WriteAndReadBack) {
  testing_support::TempDir dir;
  platform::Result why;
  int fd = platform::open_shared(dir.file("A.BIN"), platform::Access::read_write, platform::Share::deny_none, platform::Create::yes, &why);
  ASSERT_GE(fd, 0);
  platform::Stream s(fd, platform::Stream::Mode::text);
  s.set_buffer(16);
  ASSERT_TRUE(s.write_item("ab\ncd\n", 6));
  ASSERT_EQ(s.close(), 0);
  EXPECT_EQ(testing_support::read_text(dir.file("A.BIN")), "ab\r\ncd\r\n");
}
