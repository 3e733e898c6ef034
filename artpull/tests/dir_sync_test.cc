// The group line's replace is done but its directory sync fails: the
// messages say what the file holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "artpull/fetch.h"
#include "artpull/file_seam.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;

namespace {

TEST(DirSync, AFailureAfterTheNewLineIsInPlaceIsReportedWithTheMarkItHolds) {
  FakeOptions o;
  for (std::uint64_t n = 1; n <= 3; ++n)
    o.articles[n] = "Subject: " + std::to_string(n) + "\n\nbody\n";
  FakeServer srv(o);
  const fs::path old = fs::current_path();
  char tmpl[] = "/tmp/artpull-dirsync.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::current_path(tmpl);
  std::ofstream("group.id", std::ios::binary) << "test.a\r\n";

  artpull::Settings settings;
  settings.timeout = std::chrono::seconds(5);
  artpull::files::seam::plan("dirsync:1:" + std::to_string(EIO), "");
  std::FILE* err = std::tmpfile();
  const int status = artpull::run({"artpull", srv.address(), "test.a"}, settings, err);
  artpull::files::seam::plan("", "");
  std::rewind(err);
  std::string message(4096, '\0');
  message.resize(std::fread(message.data(), 1, message.size(), err));
  std::fclose(err);

  EXPECT_EQ(status, artpull::kFailed);
  EXPECT_NE(message.find("cannot sync the working directory: Input/output error; group.id holds "
                         "the new line, mark 3"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("test.a: 3 articles, mark 3\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("left as it was"), std::string::npos) << message;
  EXPECT_EQ(slurp("group.id"), "3 test.a\r\n");
  fs::current_path(old);
  fs::remove_all(tmpl);
}

}  // namespace
