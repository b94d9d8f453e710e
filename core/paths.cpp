/*
 * Joins fixed file and directory names to `base_dir()`, which is asked again on each call, so
 * nothing is cached here and no path is checked or created.
 */
#include "core/paths.h"

namespace vesk::paths {

namespace fs = std::filesystem;

// The names must stay relative: `/` discards the base directory when its right side is absolute.
fs::path config_file() { return base_dir() / kConfigFileName; }
fs::path version_file() { return base_dir() / kVersionFileName; }
fs::path lang_dir() { return base_dir() / kLangDirName; }
fs::path db_file() { return base_dir() / kDbFileName; }
fs::path log_file() { return base_dir() / kLogFileName; }
fs::path logs_dir() { return base_dir() / kLogsDirName; }
fs::path identity_key_file() { return base_dir() / kIdentityKeyFileName; }
fs::path encryption_key_file() { return base_dir() / kEncryptionKeyFileName; }
fs::path root_key_file() { return base_dir() / kRootKeyFileName; }
fs::path hang_log_file() { return base_dir() / kHangLogFileName; }
fs::path styles_file() { return base_dir() / kStylesFileName; }
fs::path deployment_file() { return base_dir() / kDeploymentFileName; }

}  // namespace vesk::paths
