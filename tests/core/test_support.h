// Helpers shared by the unit tests: a private temporary directory, whole
// files written or read in one call, and one-value queries on g_db.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.h"

namespace rz_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
 public:
  temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/rzcore.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file's content; a mode of 0 or more is then set with chmod.
inline void write_file(const std::string& path, const std::string& content, int mode = -1) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  if (mode >= 0) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  }
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in a directory, without . and .. (in directory order).
inline std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The first column of the first row of a query on g_db as an integer; -1
// when there is no row.
inline int64_t count(const std::string& sql) {
  db_stmt st(sql.c_str());
  EXPECT_TRUE(st.ok()) << sql;
  return st.row() ? st.col_int64(0) : -1;
}

// The same as text: "" for NULL, "<none>" when there is no row.
inline std::string text_of(const std::string& sql) {
  db_stmt st(sql.c_str());
  EXPECT_TRUE(st.ok()) << sql;
  return st.row() ? std::string(st.col_text(0)) : std::string("<none>");
}

}  // namespace rz_test
