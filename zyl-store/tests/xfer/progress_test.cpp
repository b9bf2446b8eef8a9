// Progress files: their names, their exact bytes, and what the reader
// accepts.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::store::testing {
namespace {

class Progress : public StoreTest {
 protected:
  fs::path folder() const { return dir() / "progress" / "deep"; }
};

TEST_F(Progress, written_file_is_compact_in_key_order_without_a_line_break) {
  const XferProgress rec{"xfer1", "notes/\"plan\"\n.md", 65536, 150000, "active"};
  ASSERT_TRUE(xfer::write_progress(folder(), XferDirection::Send, rec));  // creates the folders
  const fs::path file = folder() / "xfer1.send.json";
  EXPECT_EQ(read_file(file),
            R"({"xfer_id":"xfer1","path":"notes/\"plan\"\n.md","bytes_done":65536,"bytes_total":150000,"state":"active"})");
  EXPECT_EQ(xfer::read_progress(folder(), "xfer1", XferDirection::Send), rec);
  EXPECT_EQ(xfer::read_progress(folder(), "xfer1", XferDirection::Recv), std::nullopt);
}

TEST_F(Progress, ids_are_sanitised_into_file_names) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"xfer1", "xfer1"},
      {"a/b", "a_b"},
      {"a?b", "a_b"},
      {"a/b c", "a_b_c"},
      {"Az09-_", "Az09-_"},
      {"caf\xc3\xa9", "caf_"},        // one scalar value, one "_"
      {"\xf0\x9f\x98\x80!", "__"},    // a four-byte scalar value and "!"
      {"x\xff\xfe", "x__"},           // bytes that are not UTF-8: one each
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xfer::sanitize_id(c.id), c.want) << c.id;
  ASSERT_TRUE(xfer::write_progress(folder(), XferDirection::Recv, {"a/b", "p", 1, 2, "done"}));
  EXPECT_TRUE(fs::exists(folder() / "a_b.recv.json"));
  auto back = xfer::read_progress(folder(), "a?b", XferDirection::Recv);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->xfer_id, "a/b");
}

TEST_F(Progress, reader_table) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"keys in any order", R"({"state":"done","bytes_total":2,"bytes_done":1,"path":"p","xfer_id":"x"})", true},
      {"extra key skipped", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done","more":[1]})",
       true},
      {"state missing", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2})", false},
      {"count as string", R"({"xfer_id":"x","path":"p","bytes_done":"1","bytes_total":2,"state":"done"})", false},
      {"count negative", R"({"xfer_id":"x","path":"p","bytes_done":-1,"bytes_total":2,"state":"done"})", false},
      {"count fraction", R"({"xfer_id":"x","path":"p","bytes_done":1.5,"bytes_total":2,"state":"done"})", false},
      {"key repeated",
       R"({"xfer_id":"x","xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done"})", false},
      {"text null", R"({"xfer_id":"x","path":null,"bytes_done":1,"bytes_total":2,"state":"done"})", false},
      {"not UTF-8", "{\"xfer_id\":\"\xff\",\"path\":\"p\",\"bytes_done\":1,\"bytes_total\":2,\"state\":\"done\"}",
       false},
      {"trailing garbage", R"({"xfer_id":"x","path":"p","bytes_done":1,"bytes_total":2,"state":"done"}x)", false},
  };
  for (const auto& c : cases) {
    write_file(folder() / "x.recv.json", c.text);
    EXPECT_EQ(xfer::read_progress(folder(), "x", XferDirection::Recv).has_value(), c.reads) << c.name;
  }
  fs::remove(folder() / "x.recv.json");
  EXPECT_EQ(xfer::read_progress(folder(), "x", XferDirection::Recv), std::nullopt);
}

TEST_F(Progress, a_folder_that_cannot_be_created_fails_the_write) {
  write_file(dir() / "blocker", "a file where the folder should be");
  EXPECT_FALSE(xfer::write_progress(dir() / "blocker" / "p", XferDirection::Send, {"x", "p", 0, 0, "active"}));
}

}  // namespace
}  // namespace zyl::store::testing
