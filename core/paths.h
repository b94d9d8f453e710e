// Where the program's files live.
//
// Every file of the program lies in one base directory: the directory that
// holds the running executable, or the directory named by the environment
// variable TK_VESK_HOME when it is set and not empty (tests and several
// programs on one machine each use their own). Each path below is that
// directory joined with a fixed name. The base directory is looked up at each
// call, so a test may point TK_VESK_HOME elsewhere between cases; a process
// that never changes its environment always sees the same directory.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/home/home.h"

namespace vesk::paths {

// The base directory's rule has one home below the frame codec (platform/home), which
// reads its deployment file from the same directory.
using home::base_dir;
using home::executable_dir;
using home::kHomeEnv;

inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kVersionFileName = "VERSION";
inline constexpr const char* kLangDirName = "language";
inline constexpr const char* kDbFileName = "tk-vesk.db";
inline constexpr const char* kLogFileName = "tk-vesk.log";
inline constexpr const char* kLogsDirName = "Logs";
inline constexpr const char* kIdentityKeyFileName = "identity.key";
inline constexpr const char* kEncryptionKeyFileName = "encryption_identity.key";
inline constexpr const char* kRootKeyFileName = "root.key";
inline constexpr const char* kHangLogFileName = "tk-vesk-hang.log";
inline constexpr const char* kStylesFileName = "styles.tcss";
inline constexpr const char* kDeploymentFileName = "deployment.json";

std::filesystem::path config_file();          // config.json
std::filesystem::path version_file();         // VERSION
std::filesystem::path lang_dir();             // language/
std::filesystem::path db_file();              // tk-vesk.db
std::filesystem::path log_file();             // tk-vesk.log
std::filesystem::path logs_dir();             // Logs/
std::filesystem::path identity_key_file();    // identity.key
std::filesystem::path encryption_key_file();  // encryption_identity.key
std::filesystem::path root_key_file();        // root.key
std::filesystem::path hang_log_file();        // tk-vesk-hang.log
std::filesystem::path styles_file();          // styles.tcss
std::filesystem::path deployment_file();      // deployment.json

}  // namespace vesk::paths
