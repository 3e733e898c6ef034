// The group line's replace is done but its directory sync fails: the
// messages say what the file holds.
#include <gtest/gtest.h>

#include <cerrno>

#include "artpull/fetch.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/files_faulty.h"

namespace {

TEST(DirSync, AFailureAfterTheNewLineIsInPlaceIsReportedWithTheMarkItHolds) {
  FakeOptions o;
  for (std::uint64_t n = 1; n <= 3; ++n)
    o.articles[n] = "Subject: " + std::to_string(n) + "\n\nbody\n";
  FakeServer srv(o);
  ft::Fetcher f(ft::in_process());
  f.env = {{"ARTPULL_TIMEOUT", "5"}};
  f.set_exchange("test.a\r\n");

  artpull::files::g_dir_sync_error = EIO;
  const auto [status, message] = f.fetch(srv.address());
  artpull::files::g_dir_sync_error = 0;

  EXPECT_EQ(status, artpull::kFailed);
  EXPECT_NE(message.find("cannot sync the working directory: Input/output error; group.id holds "
                         "the new line, mark 3"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("test.a: 3 articles, mark 3\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("left as it was"), std::string::npos) << message;
  EXPECT_EQ(f.exchange(), "3 test.a\r\n");
}

}  // namespace
