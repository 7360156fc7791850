// Install root, data directory and database file, settled once at start-up.
#pragma once

extern char g_root[512];
extern char g_var_dir[600];
extern char g_db_path[700];

// Sets the three paths: the given root, else the package's install path from
// getcfg, else "<dir of the executable>/rezuridovi-cli", else "/usr/app/vexa".
void path_init(const char* root);
// Creates the root, root/var and the data directory (mode 0755, not
// recursive); every failure is ignored.
void path_ensure_dirs();
