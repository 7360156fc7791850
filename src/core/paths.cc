/*
 * Works out the package root once and derives the state directory and database path from it.
 * path_init takes the first non-empty of the caller's root, the output of the appliance's config
 * command, a fixed subdirectory beside the running executable, and a built-in default.
 * path_ensure_dirs relies on the buffers path_init filled, so it must run after it.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/util.h"

char g_root[512];
char g_var_dir[600];
char g_db_path[700];

namespace {

// The appliance's answer for the package's install path.
constexpr const char* kGetcfgCommand = "/sbin/getcfg vexa Install_Path -f /etc/config/qpkg.conf 2>/dev/null";
constexpr const char* kDefaultRoot = "/usr/app/vexa";

void path_root_from_getcfg() {
  FILE* p = ::popen(kGetcfgCommand, "r");
  if (p == nullptr) return;
  // A failed read empties the buffer so the next fallback runs; only the first line is kept, its
  // newline cut.
  if (std::fgets(g_root, sizeof g_root, p) == nullptr) g_root[0] = '\0';
  ::pclose(p);
  char* nl = std::strchr(g_root, '\n');
  if (nl != nullptr) *nl = '\0';
}

void path_root_from_exe() {
  char exe[480];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 1) return;
  exe[n] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash != nullptr) *slash = '\0';
  std::snprintf(g_root, sizeof g_root, "%s/rezuridovi-cli", exe);
}

}  // namespace

void path_init(const char* root) {
  g_root[0] = '\0';
  if (root != nullptr && root[0] != '\0') util_strlcpy(g_root, sizeof g_root, root);
  if (g_root[0] == '\0') path_root_from_getcfg();
  if (g_root[0] == '\0') path_root_from_exe();
  if (g_root[0] == '\0') util_strlcpy(g_root, sizeof g_root, kDefaultRoot);

  std::snprintf(g_var_dir, sizeof g_var_dir, "%s/var/platewick", g_root);
  std::snprintf(g_db_path, sizeof g_db_path, "%s/platewick.db", g_var_dir);
}

void path_ensure_dirs() {
  char var[600];
  std::snprintf(var, sizeof var, "%s/var", g_root);
  ::mkdir(g_root, 0755);
  ::mkdir(var, 0755);
  ::mkdir(g_var_dir, 0755);
}
